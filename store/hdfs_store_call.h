#pragma once
// The sequence every SDK call of the HDFS store follows: initialised test,
// own context, elapsed time, code and message, DEBUG latency line.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "src/common/zelfs_log.h"
#include "store/hdfs_store.h"
#include "store/mrv_sdk_loader.h"

namespace ZelFileSystem {

// A failed call never answers 0: a code that maps to success without the
// call's result (4126) answers -EIO when the caller owes an output.
inline int mrv_result_of(int code) {
    const int r = mrv_error_code_to_posix(code);
    return (code != 0 && r == 0) ? -EIO : r;
}

inline bool ZelHdfsStore::check_initialised() const {
    if (initialised()) return true;
    ZLOG_ERROR("Morva SDK not initialized, operation aborted");
    return false;
}

inline std::string ZelHdfsStore::full_path(std::string_view path) const {
    std::string full = root_uri_;
    full.append(path);
    return full;
}

// One SDK call with its own context: a stream context when io is set, else
// a store context. Answers the raw code and copies the message when asked;
// the DEBUG latency line names op and path, none when op is null.
template <class Call>
int run_sdk_call(mrv_store* store, mrv_io* io, const char* op, std::string_view path, Call&& call,
                 std::string* message) {
    mrv_ctx* ctx = io ? MorvaSDK::createHandleCtx2(store, io) : MorvaSDK::createHandleCtx1(store);
    const auto start = std::chrono::steady_clock::now();
    call(ctx);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1000;
    const int code = MorvaSDK::getHandleCtxErrorCode(ctx);
    const char* msg = MorvaSDK::getHandleCtxErrorMsg(ctx);
    if (message) message->assign(msg ? msg : "");
    MorvaSDK::freeHandleCtx(ctx);
    if (op) ZLOG_DEBUG("[HDFS] ` path: `, ec: `, elapsed: `us", op, path, code, elapsed);
    return code;
}

template <class Call>
int ZelHdfsStore::sdk_call(const char* op, std::string_view path, Call&& call, std::string* message) {
    return run_sdk_call(sdk_store_, nullptr, op, path, std::forward<Call>(call), message);
}

}  // namespace ZelFileSystem
