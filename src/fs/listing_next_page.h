#pragma once
// The next page of a directory listing, fetched on a store vCPU while the
// kernel takes in the current one: a listing of many pages then waits for
// the service about once rather than at every page. The page is the one the
// listing would ask for next anyway, with the same request. All pages of a
// listing go through one store executor, so that they follow one another on
// its kept-alive connection rather than each opening one of its own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/common/bg_vcpu_env.h"
#include "store/obj_dirent.h"

namespace ZelFileSystem {

class ZelFs;

class ListingNextPage {
public:
    explicit ListingNextPage(ZelFs* fs) : fs_(fs) {}
    ~ListingNextPage() { drop(); }
    ListingNextPage(const ListingNextPage&) = delete;
    ListingNextPage& operator=(const ListingNextPage&) = delete;

    // Starts fetching the page of `path` that `marker` names. Where nothing
    // can run beside the caller the page is left to take() to fetch.
    void start(const std::string& path, const std::string& marker);
    // The page started (or, when none is, the one `marker` names), with the
    // marker of the page after it, as ZelFs::get_one_list_results gives.
    int take(const std::string& path, std::vector<ObjDirent>& page, std::string* marker);
    // Waits for a page in flight and forgets it: the listing starts again.
    void drop();

private:
    struct Fetch;
    static void* run(void* arg);
    // Waits for the fetch in flight and hands it over.
    std::shared_ptr<Fetch> finish();
    // The listing's store executor, picked at its first use; null on the
    // HDFS backend, whose store calls run on the caller's own thread.
    const BGVCpuObjStoreEnv::EnvContext* executor();

    ZelFs* const fs_;
    std::shared_ptr<Fetch> fetch_;
    std::optional<BGVCpuObjStoreEnv::EnvContext> executor_;
};

}  // namespace ZelFileSystem
