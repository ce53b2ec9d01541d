#pragma once
// The machinery shared by the asynchronous facades: an operation is captured
// as an action record, sent through one process-wide ring to the event loop of
// the vCPU that started the layer, and performed there on a keltan thread of
// its own, which calls the wrapped object and then the operation's `done`.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "keltan/common/alog.h"
#include "keltan/common/ring_channel.h"
#include "keltan/fs/async_file.h"
#include "keltan/thread/condition_variable.h"
#include "keltan/thread/spinlock.h"
#include "keltan/thread/thread.h"

namespace keltan {
class EventLoop;
class ThreadPoolBase;
}  // namespace keltan

namespace keltan::fs {

class ExportBase {
public:
    static constexpr size_t QUEUE_SLOTS = 65536;
    using OpQueue = common::RingChannel<common::LockfreeSPSCRingQueue<Delegate<void>, QUEUE_SLOTS>>;

    // The ring has a single producer: every sender holds `lock` around one send.
    static OpQueue op_queue;
    static spinlock lock;
    // The action the event loop has just received, until its handler takes it.
    static Delegate<void> op;
    // The running loop plus the handler threads not yet finished.
    static int ref;
    // Where the layer's stop waits for `ref` to fall to 0.
    static condition_variable cond;
    static ThreadPoolBase* pool;

    static void send(Delegate<void> action) {
        locker<spinlock> guard(lock);
        op_queue.send(action);
    }

    // One operation in flight: the facade, the wrapped call with its
    // arguments, and the callback.
    template <typename T, typename Call>
    struct Action {
        Object* origin;
        uint32_t action_id;
        Call call;
        Done<T> done;
    };

    template <typename T, typename Call>
    static void send_action(Object* origin, uint32_t action_id, Done<T> done, Call call) {
        auto* action = new Action<T, Call>{origin, action_id, std::move(call), done};
        send(Delegate<void>(action, &perform_helper<T, Call>));
    }

    template <typename T, typename Call>
    static void perform_helper(void* record) {
        std::unique_ptr<Action<T, Call>> action(static_cast<Action<T, Call>*>(record));
        if constexpr (std::is_void_v<T>) {
            action->call();
            AsyncResult<void> result{action->origin, action->action_id, 0};
            notify(action->done, &result);
        } else {
            const T value = action->call();
            const int error = errno;
            do_callback<T>(action->origin, action->action_id, value, error, action->done);
        }
    }

    template <typename T>
    static void do_callback(Object* origin, uint32_t action_id, T value, int error, Done<T> done) {
        AsyncResult<T> result{origin, action_id, 0, value};
        if (failed(value)) {
            result.error = error;
            LOG_DEBUG("failed to perform an action (ID = `) ", action_id, ERRNO(error));
        }
        notify(done, &result);
    }

    // The answer of an operation the facade does not perform: ENOSYS, given
    // before the operation returns, without an action.
    template <typename T>
    static void answer_at_once(Object* origin, Done<T> done) {
        if (!done) return;
        AsyncResult<T> result{origin, ANSWERED_AT_ONCE, ENOSYS, -1};
        done(&result);
    }

    // Deletes a wrapped object on a keltan thread: directly when the caller
    // runs one, otherwise on a handler thread of the serving vCPU.
    template <typename T>
    static void safe_delete(T* obj) {
        if (!obj) return;
        if (CURRENT) {
            delete obj;
        } else {
            send(Delegate<void>(obj, [](void* p) { delete static_cast<T*>(p); }));
        }
    }

    // The body of a handler thread, and the event loop's two callbacks.
    static void* do_opq(void*);
    static int on_events(void*, EventLoop*);
    static int wait4events(void*, EventLoop*);

private:
    template <typename T>
    static bool failed(T value) {
        if constexpr (std::is_pointer_v<T>) {
            return value == nullptr;
        } else {
            return value < 0;
        }
    }

    template <typename T>
    static void notify(Done<T> done, AsyncResult<T>* result) {
        if (!done) return;
        const int ret = done(result);
        if (ret < 0) LOG_ERROR("event notified, but got an error ", NamedValue("ret", ret), ERRNO());
    }
};

}  // namespace keltan::fs
