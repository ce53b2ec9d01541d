// File streams of the HDFS store: open_object with its open modes, the
// stream object, and empty-file creation through a write open.

#include <fcntl.h>

#include <cerrno>

#include "store/hdfs_store_call.h"

namespace ZelFileSystem {

namespace {

// Opens files through the SDK and gives callers a stream object that holds the SDK's I/O context
// until it is closed. open_object turns POSIX flags into an SDK mode, empties the file first where
// asked, and returns a heap-allocated stream that the caller must delete, as do_create_file does.
// SDK work on the stream goes through run_sdk_call, whose code is then turned into the method's
// result. The stream borrows the store's SDK handle, so it must not be used after that handle is
// released.
constexpr int kNotFound = 3001;

// SDK open modes; the truncate bit goes with read or write, not append.
constexpr int32_t kOpenRead = 0x10000;
constexpr int32_t kOpenWrite = 0x8001;  // creates a missing file, keeps its bytes
constexpr int32_t kOpenAppend = 5;
constexpr int32_t kOpenTruncate = 2;

// O_WRONLY and O_RDWR get the same mode, and O_APPEND counts only for those two: O_RDONLY |
// O_APPEND still gives kOpenRead. O_CREAT and O_TRUNC are not looked at here.
int32_t sdk_open_mode(int flags) {
    if ((flags & O_ACCMODE) == O_RDONLY) return kOpenRead;
    return (flags & O_APPEND) ? kOpenAppend : kOpenWrite;
}

}  // namespace

// Not thread-safe: its users serialise calls on one stream.
class ZelHdfsStore::ZelHdfsRawObjHandle : public RawObjHandle {
public:
    // path: the full SDK path, the root URI's root_length bytes first.
    ZelHdfsRawObjHandle(mrv_store* store, mrv_io* io, std::string&& path, size_t root_length)
        : store_(store), io_(io), path_(std::move(path)), root_length_(root_length) {}
    ~ZelHdfsRawObjHandle() override {
        if (io_) close();  // a failure is logged by close
    }
    // A copy would hold the same io_ and free it a second time.
    ZelHdfsRawObjHandle(const ZelHdfsRawObjHandle&) = delete;
    ZelHdfsRawObjHandle& operator=(const ZelHdfsRawObjHandle&) = delete;

    ssize_t read(void* buf, size_t count) override {
        if (!io_) return -EINVAL;
        int64_t n = 0;
        std::string message;
        const int code = stream_call(nullptr, [&](mrv_ctx* ctx) { n = MorvaSDK::read(ctx, buf, count, nullptr); },
                                     &message);
        if (code != 0) {
            ZLOG_ERROR("Failed to read HDFS stream: `, ec: `, msg: `", path_, code, message);
            return mrv_result_of(code);
        }
        // A negative count without an error code is given as 0, which a reader takes as end of
        // file; passed on, it would look like an error number.
        return n < 0 ? 0 : n;
    }

    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (!io_) return -EINVAL;
        int64_t n = 0;
        std::string message;
        const int code = stream_call(
            nullptr, [&](mrv_ctx* ctx) { n = MorvaSDK::pread(ctx, buf, count, offset, nullptr); }, &message);
        if (code != 0) {
            ZLOG_ERROR("Failed to pread HDFS stream: `, offset: `, ec: `, msg: `", path_, offset, code, message);
            return mrv_result_of(code);
        }
        return n < 0 ? 0 : n;
    }

    ssize_t write(const void* buf, size_t count) override {
        if (!io_) return -EINVAL;
        int64_t n = 0;
        std::string message;
        const int code = stream_call(nullptr, [&](mrv_ctx* ctx) { n = MorvaSDK::write(ctx, buf, count, nullptr); },
                                     &message);
        if (code != 0) {
            ZLOG_ERROR("Failed to write HDFS stream: `, ec: `, msg: `", path_, code, message);
            return mrv_result_of(code);
        }
        // Passed on, a negative count would read as an error number of its own.
        if (n < 0) {
            ZLOG_ERROR("HDFS stream write of ` bytes answered count ` without an error code: `", count, n, path_);
            return -EIO;
        }
        return n;
    }

    int flush() override {
        if (!io_) return -EINVAL;
        std::string message;
        const int code = stream_call("flush", [&](mrv_ctx* ctx) { MorvaSDK::flush(ctx, nullptr); }, &message);
        if (code == 0) return 0;
        ZLOG_ERROR("Failed to flush HDFS stream: `, ec: `, msg: `", path_, code, message);
        return mrv_error_code_to_posix(code);
    }

    // Final whatever the outcome: the I/O context is freed and later calls
    // find the stream closed.
    int close() override {
        // A second close answers 0, so deleting a stream that was closed explicitly makes no
        // further SDK call.
        if (closed_ || !io_) return 0;
        std::string message;
        const int code = stream_call("close", [&](mrv_ctx* ctx) { MorvaSDK::close(ctx, nullptr); }, &message);
        closed_ = true;
        int r = 0;
        if (code != 0) {
            ZLOG_ERROR("Failed to close HDFS stream: `, ec: `, msg: `", path_, code, message);
            r = mrv_error_code_to_posix(code);
        }
        // Freed even after a failed close, so a close cannot be retried; r still carries the
        // error. The null pointer set next is what the SDK operations test to answer -EINVAL.
        MorvaSDK::freeIOContext(io_);
        io_ = nullptr;
        return r;
    }

    int64_t get_length() override {
        if (!io_) return -EINVAL;
        int64_t length = 0;
        std::string message;
        const int code = stream_call(
            "getFileLength", [&](mrv_ctx* ctx) { length = MorvaSDK::getFileLength(ctx, nullptr); }, &message);
        if (code == 0) return length;
        ZLOG_ERROR("Failed to get HDFS file length: `, ec: `, msg: `", path_, code, message);
        return mrv_result_of(code);
    }

    int64_t tell() override {
        if (!io_) return -EINVAL;
        int64_t position = 0;
        std::string message;
        const int code =
            stream_call("tell", [&](mrv_ctx* ctx) { position = MorvaSDK::tell(ctx, nullptr); }, &message);
        if (code == 0) return position;
        ZLOG_ERROR("Failed to tell HDFS stream position: `, ec: `, msg: `", path_, code, message);
        return mrv_result_of(code);
    }

    // Success gives 0, not the new position; tell reports that.
    int64_t seek(off_t offset) override {
        if (!io_) return -EINVAL;
        std::string message;
        const int code =
            stream_call("seek", [&](mrv_ctx* ctx) { MorvaSDK::seek(ctx, offset, nullptr); }, &message);
        if (code == 0) return 0;
        ZLOG_ERROR("Failed to seek HDFS stream: `, offset: `, ec: `, msg: `", path_, offset, code, message);
        return mrv_error_code_to_posix(code);
    }

    // Works on the path, but only while the stream is open.
    int fallocate(off_t offset, off_t length) override {
        if (!io_) return -EINVAL;
        std::string message;
        // Goes round stream_call because this SDK call takes a path; null is passed in place of
        // the I/O context.
        const int code = run_sdk_call(store_, nullptr, "fallocate", path_, [&](mrv_ctx* ctx) {
            MorvaSDK::fallocate(ctx, path_.c_str(), offset, length, 0, nullptr);
        }, &message);
        if (code == 0) return 0;
        ZLOG_ERROR("Failed to fallocate HDFS file: `, offset: `, length: `, ec: `, msg: `", path_, offset, length,
                   code, message);
        return mrv_error_code_to_posix(code);
    }

    void set_path(std::string_view path) override {
        // Swaps the part behind the root URI: the first root_length_ bytes stay and path is
        // appended as it is, with no separator added. Later log lines and fallocate use the new
        // path; the open I/O context is not touched.
        path_.resize(root_length_);
        path_.append(path);
    }

private:
    template <class Call>
    int stream_call(const char* op, Call&& call, std::string* message) {
        return run_sdk_call(store_, io_, op, path_, std::forward<Call>(call), message);
    }

    mrv_store* store_;  // borrowed from the store
    // Owned: close frees it and sets it to null, which marks the stream as closed.
    mrv_io* io_;
    std::string path_;  // full SDK path
    size_t root_length_;
    bool closed_ = false;
};

int ZelHdfsStore::open_object(std::string_view path, int flags, unsigned mode, RawObjHandle** handle) {
    *handle = nullptr;
    if (!initialised()) {
        ZLOG_ERROR("Morva SDK not initialized, open_object aborted");
        return -EIO;
    }
    std::string full = full_path(path);
    int32_t open_mode = sdk_open_mode(flags);
    if (flags & O_TRUNC) {
        if (!(flags & O_CREAT)) {
            // Emptied in place, not removed: a failing open then loses no
            // file, and the file keeps its owner, mode and attributes.
            const int code = sdk_call("truncate", path, [&](mrv_ctx* ctx) {
                MorvaSDK::truncate(ctx, full.c_str(), 0, nullptr);
            });
            // A missing file does not stop here, as the open below gives the final answer; nor
            // does a code that maps to 0 in POSIX terms.
            if (code != 0 && code != kNotFound && mrv_error_code_to_posix(code) != 0) {
                ZLOG_ERROR("Failed to truncate before open: `, ec: `", path, code);
                return mrv_error_code_to_posix(code);
            }
        }
        // Plain write becomes 0x8001 | 2 = 0x8003. With O_CREAT this bit is the only truncation
        // asked for; without it, the truncate call above has already run.
        if (!(flags & O_APPEND)) open_mode |= kOpenTruncate;
    }
    mrv_io* io = nullptr;
    const int code = sdk_call("open", path, [&](mrv_ctx* ctx) {
        // Only the nine permission bits go to the SDK: 01644 is sent as 0644.
        io = MorvaSDK::open(ctx, full.c_str(), open_mode, mode & 0777, nullptr);
    });
    if (code != 0 || !io) {
        ZLOG_ERROR("Failed to open HDFS file: `, error_code: `", path, code);
        if (io) MorvaSDK::freeIOContext(io);
        // Code 0 with no I/O context must not pass as success, so it becomes -EIO.
        return code == 0 ? -EIO : mrv_result_of(code);
    }
    *handle = new ZelHdfsRawObjHandle(sdk_store_, io, std::move(full), root_uri_.size());
    return 0;
}

// O_CREAT is not needed, since a write-only open maps to kOpenWrite, which creates a missing file.
// Without O_TRUNC, an existing file keeps its bytes.
int ZelHdfsStore::do_create_file(std::string_view path, unsigned mode) {
    RawObjHandle* stream = nullptr;
    const int r = open_object(path, O_WRONLY, mode, &stream);
    if (r < 0) {
        ZLOG_ERROR("Failed to create empty HDFS file: `, ret: `", path, r);
        return r;
    }
    // Closed explicitly because the destructor drops the result of close. The stream is deleted
    // before that result is checked, so both outcomes free it.
    const int closed = stream->close();
    delete stream;
    if (closed < 0) {
        ZLOG_ERROR("Failed to close after creating empty HDFS file: `, r: `", path, closed);
        return closed;
    }
    return 0;
}

}  // namespace ZelFileSystem
