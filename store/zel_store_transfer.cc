// Data transfer of ZelStore: ranged reads into buffers or a local file,
// whole-object writes from buffers or a local file, appends and multipart
// uploads. File data
// passes through one 128 KiB buffer on the calling thread's stack, and the
// CRC-64 of an upload from a file is taken while the bytes are sent.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "keltan/common/checksum/crc64ecma.h"
#include "keltan/common/iovector.h"
#include "src/common/fault_injector.h"
#include "src/common/zelfs_log.h"
#include "store/zel_store.h"
#include "store/zel_store_call.h"

namespace ZelFileSystem {

using keltan::objstore_from_keltan::Client;
using keltan::objstore_from_keltan::ObjectHeaderMeta;
using keltan::objstore_from_keltan::ObjectUploadOptions;
using zel_store::call_result;
using zel_store::elapsed_us;
using zel_store::failure_result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFileChunk = 128 * 1024;

// Where a ranged read's body goes.
struct ReadToFile {
    int fd;
    off_t file_offset;
    size_t count;
};

// Which bytes of a file an upload sends, and where their CRC-64 goes.
struct WriteFromFile {
    int fd;
    off_t offset;
    size_t size;
    uint64_t* crc64;
};

// Copies the response body to the file at consecutive offsets; the bytes
// written, or -1 with errno when the file refuses them.
long fd_body_reader_cb(void* context, IStream* body) {
    const auto* ctx = static_cast<const ReadToFile*>(context);
    char buf[kFileChunk];
    size_t done = 0;
    while (done < ctx->count) {
        const ssize_t got = body->read(buf, std::min(ctx->count - done, kFileChunk));
        if (got < 0) return got;
        if (got == 0) break;
        ssize_t put;
        do {
            put = ::pwrite(ctx->fd, buf, size_t(got), ctx->file_offset + off_t(done));
        } while (put < 0 && errno == EINTR);
        if (put < 0) return -1;
        done += size_t(put);
        if (put < got) return long(done);
    }
    return long(done);
}

// Sends the file's bytes as the request body, again from the start on every
// attempt; size, or -1 when the file ends early or a read or write fails.
long fd_body_writer_cb(void* context, IStream* stream) {
    const auto* ctx = static_cast<const WriteFromFile*>(context);
    if (ctx->crc64) *ctx->crc64 = 0;
    if (ctx->size == 0) return 0;
    char buf[kFileChunk];
    size_t done = 0;
    while (done < ctx->size) {
        ssize_t got;
        do {
            got = ::pread(ctx->fd, buf, std::min(ctx->size - done, kFileChunk), ctx->offset + off_t(done));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return -1;
        if (ctx->crc64) *ctx->crc64 = crc64ecma_auto(buf, size_t(got), *ctx->crc64);
        // After the CRC was taken, so that the service's checksum differs.
        ZELFS_FAULT_POINT(FI_Modify_Staging_Data, [&] { buf[0] = char(buf[0] + 1); });
        ssize_t sent = stream->write(buf, size_t(got));
        ZELFS_FAULT_POINT(FI_Upload_BodyWriter_Partial_Fail, [&] {
            sent = -1;
            errno = ECONNRESET;
        });
        if (sent != got) return -1;
        done += size_t(got);
    }
    return long(ctx->size);
}

// The client's result of a write; a positive byte count is also reported
// to `node` with the time since `start`.
ssize_t written(ssize_t r, Metric::MetricsNode* node, Clock::time_point start) {
    if (r < 0) return failure_result();
    if (r > 0) node->report(elapsed_us(start), uint64_t(r), 1);
    return r;
}

// The client's result of a ranged read of `expected` bytes: only a complete
// read counts (and is reported to `node`).
ssize_t read_result(ssize_t r, size_t expected, std::string_view path, off_t offset, Metric::MetricsNode* node,
                    Clock::time_point start) {
    if (r <= 0) return r < 0 ? failure_result() : 0;
    if (size_t(r) != expected) {
        ZLOG_ERROR("Got unexpected size of object `, offset `, expected `, got `", path, offset, expected, r);
        return -EINVAL;
    }
    node->report(elapsed_us(start), uint64_t(r), 1);
    return r;
}

}  // namespace

ssize_t ZelStore::get_object_range(std::string_view path, const iovec* iov, int iovcnt, off_t offset,
                                   std::string* etag) {
    const auto start = Clock::now();
    const size_t expected = iovector_view(const_cast<iovec*>(iov), iovcnt).sum();
    ObjectHeaderMeta meta;
    const ssize_t got = ZEL_STORE_CALL("zel_get_object_range", client_->get_object_range(object_key(path), iov, iovcnt,
                                                                                         offset, etag ? &meta : nullptr));
    const ssize_t r = read_result(got, expected, path, offset, ZEL_STORE_NODE("zel_read"), start);
    if (r > 0 && etag && (meta.flags & ObjectHeaderMeta::kEtag)) *etag = meta.etag;
    return r;
}

ssize_t ZelStore::get_object_range_to_fd(std::string_view path, int fd, off_t file_offset, off_t object_offset,
                                         size_t count) {
    const auto start = Clock::now();
    ReadToFile ctx{fd, file_offset, count};
    const ssize_t got =
        ZEL_STORE_CALL("zel_get_object_range", client_->get_object_range(object_key(path), object_offset, count,
                                                                         Client::BodyDelegate(&ctx, &fd_body_reader_cb),
                                                                         nullptr));
    return read_result(got, count, path, object_offset, ZEL_STORE_NODE("zel_read_to_disk"), start);
}

// The mode is for backends that keep permission bits; objects have none.
ssize_t ZelStore::put_object(std::string_view path, const iovec* iov, int iovcnt, uint64_t* crc64, unsigned) {
    const auto start = Clock::now();
    ObjectUploadOptions upload{crc64, nullptr};
    const ssize_t r = ZEL_STORE_CALL("zel_put_object", client_->put_object(object_key(path), iov, iovcnt, upload));
    return written(r, ZEL_STORE_NODE("zel_write"), start);
}

ssize_t ZelStore::put_object_from_fd(std::string_view path, int fd, off_t offset, size_t size, uint64_t* crc64,
                                     std::string* etag) {
    const auto start = Clock::now();
    WriteFromFile ctx{fd, offset, size, crc64};
    ObjectUploadOptions upload{crc64, etag};
    const ssize_t r = ZEL_STORE_CALL(
        "zel_put_object",
        client_->put_object(object_key(path), size, Client::BodyDelegate(&ctx, &fd_body_writer_cb), upload));
    return written(r, ZEL_STORE_NODE("zel_write_from_disk"), start);
}

ssize_t ZelStore::append_object(std::string_view path, const iovec* iov, int iovcnt, off_t position,
                                uint64_t* crc64, bool crc64_from_service) {
    const auto start = Clock::now();
    ObjectUploadOptions upload{crc64, nullptr, crc64_from_service};
    const ssize_t r = ZEL_STORE_CALL("zel_append_object",
                                     client_->append_object(object_key(path), iov, iovcnt, position, upload));
    return written(r, ZEL_STORE_NODE("zel_write"), start);
}

// The upload handle is the client's multipart context, passed through.
int ZelStore::init_multipart_upload(std::string_view path, void** upload) {
    return call_result(
        ZEL_STORE_CALL("zel_init_multipart_upload", client_->init_multipart_upload(object_key(path), upload)));
}

ssize_t ZelStore::upload_part(void* upload, const iovec* iov, int iovcnt, int part_number, uint64_t* crc64) {
    const auto start = Clock::now();
    ObjectUploadOptions options{crc64, nullptr};
    const ssize_t r =
        ZEL_STORE_CALL("zel_upload_part", client_->upload_part(upload, iov, iovcnt, part_number, options));
    return written(r, ZEL_STORE_NODE("zel_write"), start);
}

ssize_t ZelStore::upload_part_from_fd(void* upload, int fd, off_t offset, size_t size, int part_number,
                                      uint64_t* crc64) {
    const auto start = Clock::now();
    WriteFromFile ctx{fd, offset, size, crc64};
    ObjectUploadOptions options{crc64, nullptr};
    const ssize_t r = ZEL_STORE_CALL(
        "zel_upload_part",
        client_->upload_part(upload, size, part_number, Client::BodyDelegate(&ctx, &fd_body_writer_cb), options));
    return written(r, ZEL_STORE_NODE("zel_write_from_disk"), start);
}

// A part copied from the object the upload replaces; the client fills the
// part's CRC-64 from the answer.
int ZelStore::upload_part_copy(void* upload, off_t offset, size_t count, int part_number, uint64_t* crc64) {
    int r = call_result(ZEL_STORE_CALL("zel_upload_part_copy",
                                       client_->upload_part_copy(upload, offset, count, part_number, "", crc64)));
    ZELFS_FAULT_POINT(FI_RandomWrite_Copy_Part_No_Crc, [&] {
        if (r == 0 && crc64) *crc64 = ~uint64_t(0);
    });
    return r;
}

int ZelStore::complete_multipart_upload(void* upload, uint64_t* crc64, std::string* etag) {
    ObjectUploadOptions options{crc64, etag};
    return call_result(
        ZEL_STORE_CALL("zel_complete_multipart_upload", client_->complete_multipart_upload(upload, options)));
}

int ZelStore::abort_multipart_upload(void* upload) {
    return call_result(ZEL_STORE_CALL("zel_abort_multipart_upload", client_->abort_multipart_upload(upload)));
}

}  // namespace ZelFileSystem
