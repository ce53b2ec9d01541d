// Start, stop and the serving loop of the asynchronous facades, and their
// factories.

#include "keltan/fs/exportfs.h"

#include "keltan/thread/event_loop.h"
#include "keltan/thread/thread_pool.h"

namespace keltan::fs {

ExportBase::OpQueue ExportBase::op_queue;
spinlock ExportBase::lock;
Delegate<void> ExportBase::op;
int ExportBase::ref = 1;
condition_variable ExportBase::cond;
ThreadPoolBase* ExportBase::pool = nullptr;

namespace {

// Null while the layer is stopped. It and the fields of ExportBase above that
// are not atomic are touched only by threads of the serving vCPU.
EventLoop* evloop = nullptr;
// Set by the loop's wait when it takes the stop mark: the loop ends without
// another switch, so the stop may delete it.
bool loop_ended = false;

void release_handler_share() {
    if (--ExportBase::ref == 0) ExportBase::cond.resume_all();
}

}  // namespace

void* ExportBase::do_opq(void*) {
    const Delegate<void> action = op;
    op.clear();
    // The share is released however the action ends.
    struct Release {
        ~Release() { release_handler_share(); }
    } release;
    if (action) action();
    return nullptr;
}

int ExportBase::wait4events(void*, EventLoop*) {
    op = op_queue.receive();
    if (op) return 1;
    loop_ended = true;
    return -1;
}

int ExportBase::on_events(void*, EventLoop*) {
    ++ref;
    thread* handler = nullptr;
    if (pool) {
        if (TPControl* control = pool->thread_create_ex(&do_opq, nullptr, false)) handler = control->th;
    } else {
        handler = thread_create(&do_opq, nullptr, DEFAULT_STACK_SIZE);
    }
    if (!handler) {
        // Run the action here rather than lose it or leave its share counted.
        LOG_ERROR("failed to create a handler thread, performing the action on the event loop");
        do_opq(nullptr);
        return 0;
    }
    // The handler takes `op` before this loop can receive the next action.
    thread_yield_to(handler);
    return 0;
}

}  // namespace keltan::fs

using keltan::fs::ExportBase;

int exportfs_init(unsigned int pool_capacity) {
    if (!keltan::CURRENT) LOG_ERROR_RETURN(ENOSYS, -1, "keltan not initialized");
    if (keltan::fs::evloop) LOG_ERROR_RETURN(EALREADY, -1, "already inited");
    keltan::fs::evloop =
        keltan::new_event_loop({nullptr, &ExportBase::wait4events}, {nullptr, &ExportBase::on_events});
    if (!keltan::fs::evloop) LOG_ERROR_RETURN(EFAULT, -1, "failed to create event loop");
    ExportBase::ref = 1;
    keltan::fs::loop_ended = false;
    if (pool_capacity != 0) {
        ExportBase::pool = new keltan::ThreadPoolBase(pool_capacity, keltan::DEFAULT_STACK_SIZE);
    }
    keltan::fs::evloop->async_run();
    LOG_INFO(" OK");
    return 0;
}

int exportfs_fini() {
    if (!keltan::CURRENT) LOG_ERROR_RETURN(ENOSYS, -1, "keltan not initialized");
    if (!keltan::fs::evloop) LOG_ERROR_RETURN(ENOSYS, -1, "not inited yet");
    ExportBase::send({});
    // Every action sent before the mark has been given a handler once the loop ends.
    while (!keltan::fs::loop_ended) keltan::thread_yield();
    --ExportBase::ref;
    while (ExportBase::ref != 0) ExportBase::cond.waitq::wait(keltan::Timeout::never());
    delete keltan::fs::evloop;
    keltan::fs::evloop = nullptr;
    delete ExportBase::pool;
    ExportBase::pool = nullptr;
    // What was sent after the mark runs here, on the stopping thread.
    while (!ExportBase::op_queue.empty()) {
        const Delegate<void> action = ExportBase::op_queue.receive();
        if (action) action();
    }
    return 0;
}

keltan::fs::IAsyncFile* export_as_async_file(keltan::fs::IFile* file) {
    return new keltan::fs::ExportAsAsyncFile(file, nullptr);
}

keltan::fs::IAsyncFileSystem* export_as_async_fs(keltan::fs::IFileSystem* fs) {
    return new keltan::fs::ExportAsAsyncFS(fs);
}

keltan::fs::AsyncDIR* export_as_async_dir(keltan::fs::DIR* dir) {
    return new keltan::fs::ExportAsAsyncDIR(dir);
}
