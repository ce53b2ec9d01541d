#include "src/fs/listing_next_page.h"

#include <cerrno>

#include "keltan/thread/semaphore.h"
#include "keltan/thread/thread.h"
#include "src/fs/zelfs.h"
#include "store/store_time_budget.h"

namespace ZelFileSystem {

namespace {

// The task only waits for a store call.
constexpr uint64_t kFetchStackSize = 256 << 10;

}  // namespace

// Shared by the listing and its task: a listing may start again, and drop
// its page, while the task is still signalling.
struct ListingNextPage::Fetch {
    ZelFs* fs;
    IObjStore* store;  // of the vCPU the task runs on
    std::string path;
    std::string marker;  // the page's own, then the next page's
    std::vector<ObjDirent> page;
    int result = 0;
    int error = 0;
    // The time of the request that started the fetch, when it had one: a
    // request waiting for the page then waits no longer than its own time.
    StoreTimeBudget budget;
    bool timed = false;
    keltan::semaphore done;
    std::shared_ptr<Fetch> self;  // the task's hold, released when it ends
};

void* ListingNextPage::run(void* arg) {
    std::shared_ptr<Fetch> fetch = std::move(static_cast<Fetch*>(arg)->self);
    if (fetch->timed && fetch->budget.spent()) {
        // Nothing asked: the request that needs the page asks on its own time.
        fetch->result = -ETIMEDOUT;
        fetch->error = ETIMEDOUT;
    } else {
        StoreTimeBudgetScope scope(fetch->timed ? &fetch->budget : nullptr);
        fetch->result = fetch->fs->list_one_page(fetch->store, fetch->path, fetch->page, &fetch->marker);
        fetch->error = errno;
    }
    fetch->done.signal(1);
    return nullptr;
}

void ListingNextPage::start(const std::string& path, const std::string& marker) {
    drop();
    const BGVCpuObjStoreEnv::EnvContext* ctx = executor();
    if (!ctx) return;  // nothing to overlap
    auto fetch = std::make_shared<Fetch>();
    fetch->fs = fs_;
    fetch->store = ctx->store;
    fetch->path = path;
    fetch->marker = marker;
    if (const StoreTimeBudget* budget = StoreTimeBudget::current()) {
        fetch->budget.end_with(*budget);
        fetch->timed = true;
    }
    fetch->self = fetch;
    keltan::thread* th = keltan::thread_create(&run, fetch.get(), kFetchStackSize);
    if (!th) {
        fetch->self.reset();
        return;
    }
    // The kernel's next request may come to another FUSE worker, and this
    // one's vCPU sleeps in its wait for it: the task runs where store work
    // runs, and calls the store of that vCPU itself.
    keltan::thread_migrate(th, ctx->vcpu);
    fetch_ = std::move(fetch);
}

std::shared_ptr<ListingNextPage::Fetch> ListingNextPage::finish() {
    std::shared_ptr<Fetch> fetch = std::move(fetch_);
    // The task writes into the fetch until it signals, so no interrupt ends the wait.
    if (fetch) {
        while (fetch->done.wait_interruptible(1) != 0) {
        }
    }
    return fetch;
}

int ListingNextPage::take(const std::string& path, std::vector<ObjDirent>& page, std::string* marker) {
    const std::shared_ptr<Fetch> fetch = finish();
    if (!fetch) return fs_->get_one_list_results(path, page, marker, executor());
    // A page that ran out of the time of the request that started it is
    // asked for again on the time of the request that needs it, if any is left.
    if (fetch->result == -ETIMEDOUT && fetch->timed && fetch->budget.spent()) {
        const StoreTimeBudget* own = StoreTimeBudget::current();
        if (!own || !own->spent()) return fs_->get_one_list_results(path, page, marker, executor());
    }
    page.swap(fetch->page);
    marker->swap(fetch->marker);
    errno = fetch->error;
    return fetch->result;
}

void ListingNextPage::drop() { finish(); }

const BGVCpuObjStoreEnv::EnvContext* ListingNextPage::executor() {
    if (fs_->options().backend_type == ZelFsOptions::kHdfsBackend) return nullptr;
    if (!executor_) executor_ = fs_->obj_store_env()->get_obj_store_env_next();
    return &*executor_;
}

}  // namespace ZelFileSystem
