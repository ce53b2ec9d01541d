#pragma once
// The store executors and their stores, and the store options they share.

#include <string>

#include "keltan/executor.h"
#include "store/obj_store.h"

// The user agent's text before the version.
inline constexpr char kUserAgentPrefix[] = "zelfs2-";

// The store options from the mount options; may set http_proxy from
// ZELFS_PROXY when the option is not given.
ZelFileSystem::ObjStoreOptions make_obj_store_options(bool hdfs);

// How many store executors to make: one for HDFS, else zel_vcpu_count,
// lowered to the machine's hardware threads when left at its default.
uint32_t store_executor_count(bool hdfs, unsigned hardware_threads);

// Makes a store on the executor's vCPU, which will run its calls.
ZelFileSystem::IObjStore* create_obj_store(keltan::Executor* executor, const std::string& key_id,
                                           const std::string& secret, const ZelFileSystem::ObjStoreOptions& options);

// Store executors with one store each in g_bg_vcpu_env; 0, or -EINVAL when the object store would start without keys.
int create_background_obj_stores();
