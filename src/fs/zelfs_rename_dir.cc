// Directory rename. The object store has no such call: every object under
// the source prefix is copied by the server, and only when all copies are in
// place are the sources deleted in batches. Copies and deletes run as short
// threads on the store vCPUs, bounded by one semaphore for the whole mount.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {
namespace {

enum RenameTaskKind : int { RENAME_TASK_COPY = 1, RENAME_TASK_DELETE = 2 };
constexpr uint64_t kDeleteBatch = 1000;
constexpr uint64_t kTaskStackSize = 8ull << 20;
constexpr uint64_t kPollIntervalUs = 10000;

const char* phase_word(int kind) { return kind == RENAME_TASK_COPY ? "copy" : "delete"; }

struct RenameTaskCtx {
    int kind;
    BGVCpuObjStoreEnv* env;
    keltan::semaphore* sem;
    uint64_t index;
    const std::vector<std::string>* names;
    const std::string* src_dir;
    const std::string* dst_dir;
    std::atomic<uint64_t>* running;
    std::atomic<int>* job_status;
    // Per name, whether its copy is in place (copy tasks only; each task
    // writes its own element).
    std::vector<char>* copied;
};

void* do_rename_task(void* arg) {
    auto* ctx = static_cast<RenameTaskCtx*>(arg);
    IObjStore* store = ctx->env->store_of_current_vcpu();
    const auto& names = *ctx->names;
    const std::string& name = names[ctx->index];
    int r;
    if (ctx->kind == RENAME_TASK_COPY) {
        const std::string src = *ctx->src_dir + name, dst = *ctx->dst_dir + name;
        // Without overwriting: a copy refused on a retry after its answer was lost
        // is checked by the store against the source and counts when in place.
        r = store->copy_object(src, dst, false, false);
        if (r == 0) (*ctx->copied)[ctx->index] = 1;
    } else {
        const uint64_t end = std::min<uint64_t>(ctx->index + kDeleteBatch, names.size());
        if (end < names.size()) {
            ZLOG_DEBUG("rename from ` trying to delete objs from ` to `", *ctx->src_dir, name, names[end]);
        } else {
            ZLOG_DEBUG("rename from ` trying to delete objs from ` to the end", *ctx->src_dir, name);
        }
        std::vector<std::string_view> batch(names.begin() + ctx->index, names.begin() + end);
        r = store->delete_objects_under_dir(*ctx->src_dir, batch);
    }
    if (r < 0) {
        ZLOG_ERROR("Failed to do rename ` task from ` to ` name ` r `", phase_word(ctx->kind), *ctx->src_dir,
                   *ctx->dst_dir, name, r);
        int expected = 0;
        ctx->job_status->compare_exchange_strong(expected, r);
    }
    keltan::semaphore* sem = ctx->sem;
    std::atomic<uint64_t>* running = ctx->running;
    delete ctx;
    sem->signal(1);
    // The job may return from here on, and the file system that owns the
    // semaphore end with it: nothing is touched any more.
    running->fetch_sub(1);
    return nullptr;
}

int64_t micros_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int ZelFs::rename_dir(const std::string& src, const std::string& dst, bool overwrite) {
    if (options_.backend_type == ZelFsOptions::kHdfsBackend) return do_rename_dir(src, dst, overwrite);
    return rename_dir_copy_delete(src, dst, overwrite);
}

int ZelFs::do_rename_dir(const std::string& src, const std::string& dst, bool overwrite) {
    const std::string src_dir = add_backslash(src);
    const std::string dst_dir = add_backslash(dst);
    const int r = call_store([&](IObjStore* store) { return store->rename_dir(src_dir, dst_dir, overwrite); });
    if (r != 0) {
        ZLOG_ERROR("fail to atomically rename directory ` to ` r = `", src, dst, r);
        return r;
    }
    return 0;
}

int ZelFs::run_rename_phase(int kind, const std::vector<std::string>& names, const std::string& src_dir,
                            const std::string& dst_dir, std::vector<char>* copied) {
    std::atomic<int> job_status{0};
    std::atomic<uint64_t> running{0};
    const auto start = std::chrono::steady_clock::now();
    const char* word = phase_word(kind);
    ZLOG_INFO("starting to submit rename tasks for ` total file cnt `", word, names.size());
    const uint64_t step = kind == RENAME_TASK_COPY ? 1 : kDeleteBatch;
    for (uint64_t i = 0; i < names.size(); i += step) {
        if (job_status.load() != 0) {
            ZLOG_ERROR("stop index ` ` tasks for rename job under `", i, word, src_dir);
            break;
        }
        if ((i + 1) % 10000 == 0) ZLOG_DEBUG("submitted ` ` tasks for rename job under `", i, word, src_dir);
        while (rename_sem_.wait_interruptible(1) != 0) {
        }
        running.fetch_add(1);
        auto* ctx = new RenameTaskCtx{kind,     obj_store_env_, &rename_sem_, i,           &names,
                                      &src_dir, &dst_dir,       &running,     &job_status, copied};
        keltan::thread* th = keltan::thread_create(&do_rename_task, ctx, kTaskStackSize);
        RELEASE_ASSERT(th != nullptr);
        keltan::thread_migrate(th, obj_store_env_->get_obj_store_env_next().vcpu);
    }
    while (running.load() != 0) keltan::thread_usleep(kPollIntervalUs);
    ZLOG_DEBUG("it cost ` us to do rename ` ` objs under `", micros_since(start), word, names.size(),
               src_dir);
    const int status = job_status.load();
    if (status != 0) ZLOG_ERROR("fail to ` objects under ` with r `", word, src_dir, status);
    return status;
}

int ZelFs::rename_dir_copy_delete(const std::string& src, const std::string& dst, bool overwrite) {
    // The job waits on the semaphore and sleeps between polls, which needs a
    // keltan thread: a caller that is none hands the job to a store vCPU.
    if (!keltan::CURRENT) {
        int r = 0;
        run_on_store_vcpu(obj_store_env_->get_obj_store_env_next(),
                          [&](IObjStore*) { r = rename_dir_copy_delete(src, dst, overwrite); });
        return r;
    }
    const std::string src_dir = add_backslash(src);
    const std::string dst_dir = add_backslash(dst);
    auto start = std::chrono::steady_clock::now();
    const uint64_t limit = options_.rename_dir_limit;
    std::vector<std::string> names;
    bool has_marker = false;
    int r = call_store([&](IObjStore* store) {
        return store->list_dir_descendants(src_dir, names, [&] { return names.size() <= limit; }, &has_marker);
    });
    if (r != 0) {
        ZLOG_ERROR("fail to list objects with prefix ` r = `", src, r);
        return r;
    }
    if (names.size() > limit) {
        ZLOG_ERROR("trying to rename ` files one time, stop.", names.size());
        return -E2BIG;
    }
    ZLOG_DEBUG("it cost ` us to list ` objs under `", micros_since(start), names.size(), src_dir);
    if (has_marker) {
        r = call_store([&](IObjStore* store) { return store->copy_object(src_dir, dst_dir, true, false); });
        if (r != 0) {
            ZLOG_ERROR("fail to copy ` to ` with r `", src_dir, dst_dir, r);
            return r;
        }
    }

    std::vector<char> copied(names.size(), 0);
    if (int status = run_rename_phase(RENAME_TASK_COPY, names, src_dir, dst_dir, &copied); status != 0) {
        // A failed step undoes what it started: the copies in place go, so
        // the destination is as it was and the source whole.
        std::vector<std::string> made;
        for (size_t i = 0; i < names.size(); ++i) {
            if (copied[i]) made.push_back(names[i]);
        }
        // A destination directory that was there keeps its marker.
        if (has_marker && !overwrite) made.emplace_back();
        if (run_rename_phase(RENAME_TASK_DELETE, made, dst_dir, src_dir, nullptr) != 0) {
            ZLOG_ERROR("fail to delete the copies under ` of a failed rename from `", dst_dir, src_dir);
        }
        return status;
    }
    if (int status = run_rename_phase(RENAME_TASK_DELETE, names, src_dir, dst_dir, nullptr); status != 0) {
        return status;
    }

    if (has_marker) {
        r = call_store([&](IObjStore* store) { return store->delete_object(src_dir); });
        if (r != 0) {
            ZLOG_ERROR("fail to delete ` with r `", src_dir, r);
            return r;
        }
    }
    return 0;
}

}  // namespace ZelFileSystem
