#pragma once
// The child's side of a test over the stand-in MorvaSDK (see
// morvasdk_child.h): an HDFS store over a backing directory in the child's
// test directory, with the backing files, the fault rules and the call log
// at hand.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "store/hdfs_store.h"
#include "tests/support/morvasdk_child.h"

namespace zelfs::testing {

class HdfsChildStore {
public:
    explicit HdfsChildStore(bool enable_symlink = false)
        : dir_(getenv("HDFS_STORE_TEST_DIR")), data_(dir_ + "/data") {
        std::filesystem::create_directories(data_);
        ZelFileSystem::ObjStoreOptions options;
        options.endpoint = "e" + std::string(ZelFileSystem::HDFS_ENDPOINT_SUFFIX);
        options.bucket = "b";
        options.enable_symlink = enable_symlink;
        options.hdfs_client_options = "fs.zel.local.dir=" + data_;
        store_ = std::make_unique<ZelFileSystem::ZelHdfsStore>("id", "secret", options);
    }

    ZelFileSystem::ZelHdfsStore& store() { return *store_; }
    // Hands the store over (to a file system that owns its stores).
    ZelFileSystem::ZelHdfsStore* release_store() { return store_.release(); }
    // The backing file of a store path.
    std::string local(const std::string& path) const { return data_ + path; }

    void write_file(const std::string& path, const std::string& text) const {
        std::ofstream(local(path), std::ios::trunc) << text;
    }
    std::string read_file(const std::string& path) const {
        std::ifstream in(local(path));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Replaces the fault rules; renamed into place so the library sees a new file.
    void arm(const std::string& rules) const {
        std::ofstream(dir_ + "/control.new") << rules;
        std::filesystem::rename(dir_ + "/control.new", dir_ + "/control");
    }

    void clear_calls() const { std::ofstream(dir_ + "/calls", std::ios::trunc); }
    // Calls of an entry point since the last clear; of every one for "".
    int calls(const std::string& entry_point) const {
        std::ifstream in(dir_ + "/calls");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += entry_point.empty() || line.substr(0, line.find(' ')) == entry_point;
        return n;
    }

private:
    std::string dir_;
    std::string data_;
    std::unique_ptr<ZelFileSystem::ZelHdfsStore> store_;
};

}  // namespace zelfs::testing
