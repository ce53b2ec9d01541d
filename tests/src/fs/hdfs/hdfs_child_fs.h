#pragma once
// The child's file system of a test over the stand-in SDK: HDFS mode, its
// one store on an executor as at start-up, and the store's backing files,
// fault rules and call log at hand (see tests/support/morvasdk_child.h).

#include "keltan/executor.h"
#include "keltan/init.h"
#include "tests/src/fs/inode_tree_fixture.h"
#include "tests/support/hdfs_child_store.h"

namespace ZelFileSystem::testing {

class HdfsChildFs {
public:
    explicit HdfsChildFs(const ZelFsOptions& options = TreeFs::hdfs()) : fs_(options, env()) {}

    zelfs::testing::HdfsChildStore& sdk() { return sdk_; }
    TreeFs& fs() { return fs_; }

private:
    BackgroundVCpuEnv env() {
        auto* executor = new keltan::Executor(int(keltan::INIT_EVENT_EPOLL), 0, keltan::KeltanOptions{},
                                              keltan::ExecutorQueueOption{16, 1024});
        store_env_.add_obj_store_env(executor, sdk_.release_store());
        return {&store_env_, nullptr};
    }

    zelfs::testing::HdfsChildStore sdk_;
    BGVCpuObjStoreEnv store_env_;
    TreeFs fs_;
};

}  // namespace ZelFileSystem::testing
