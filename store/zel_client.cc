#include "store/zel_client.h"

#include "keltan/common/iovector.h"

namespace keltan::objstore_from_keltan {

ssize_t Client::get_object_range(std::string_view key, const iovec* iov, int iovcnt, int64_t offset,
                                 ObjectHeaderMeta* meta) {
    const uint64_t count = iovector_view(const_cast<iovec*>(iov), iovcnt).sum();
    // Every attempt fills the buffers from their start.
    auto reader = [&](IStream* body) -> long { return body->readv(iov, iovcnt); };
    return get_object_range(key, offset, count, BodyDelegate(reader), meta);
}

ssize_t Client::put_object(std::string_view key, const iovec* iov, int iovcnt, ObjectUploadOptions& options) {
    const uint64_t size = iovector_view(const_cast<iovec*>(iov), iovcnt).sum();
    auto writer = [&](IStream* body) -> long { return body->writev(iov, iovcnt); };
    return put_object(key, size, BodyDelegate(writer), options);
}

ssize_t Client::upload_part(void* handle, const iovec* iov, int iovcnt, int part_number,
                            ObjectUploadOptions& options) {
    const uint64_t size = iovector_view(const_cast<iovec*>(iov), iovcnt).sum();
    auto writer = [&](IStream* body) -> long { return body->writev(iov, iovcnt); };
    return upload_part(handle, size, part_number, BodyDelegate(writer), options);
}

}  // namespace keltan::objstore_from_keltan
