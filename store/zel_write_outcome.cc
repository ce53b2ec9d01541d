// What a write's answer leaves unsaid: whether a write whose answer was lost
// or refused on a retry landed all the same, and whether one answered with
// another CRC-64 than what was sent stored those bytes, or others, which are
// then removed, but only on proof: the object's own CRC-64 against one
// computed over the bytes sent. Each looks at the object itself: its size and
// CRC-64 (an ETag's form depends on the object's type).

#include <cerrno>
#include <string>

#include "src/common/zelfs_log.h"
#include "store/zel_client_impl.h"

namespace keltan::objstore_from_keltan {

bool ZelClientImpl::landed_despite_failure(std::string_view key, int64_t size, ObjectUploadOptions& options) {
    if (!options.expected_crc64) return false;
    const int e = errno;
    ObjectHeaderMeta meta;
    const bool landed = head_object(key, meta) == 0 && meta.holds(size, *options.expected_crc64);
    if (landed) {
        ZLOG_WARN("the write of ` failed (`) but the object holds what was sent: ` bytes, crc64 `", key, ERRNO(e),
                  size, meta.crc64);
        if (options.etag && (meta.flags & ObjectMeta::kEtag)) *options.etag = meta.etag;
    }
    errno = e;
    return landed;
}

bool ZelClientImpl::copy_landed_despite_failure(std::string_view src, std::string_view dst) {
    const int e = errno;
    ObjectHeaderMeta from;
    const bool known = head_object(src, from) == 0 && (from.flags & ObjectHeaderMeta::kCrc64);
    errno = e;
    if (!known) return false;
    ObjectUploadOptions expected{&from.crc64, nullptr};
    return landed_despite_failure(dst, from.size, expected);
}

int ZelClientImpl::confirm_or_discard(std::string_view key, const WriteAnswer& answer, int64_t size,
                                      ObjectUploadOptions& options, bool expected_from_answers) {
    const uint64_t expected = *options.expected_crc64;
    ObjectHeaderMeta meta;
    if (head_object(key, meta) != 0) {
        ZLOG_ERROR("object ` failed its crc64 check and could not be looked at: kept", key);
    } else if (meta.holds(size, expected)) {
        // The answer was wrong, not the object: the write is done.
        ZLOG_WARN("the answer for ` named another crc64, but the object holds what was sent: ` bytes, crc64 `", key,
                  size, meta.crc64);
        if (options.etag && (meta.flags & ObjectMeta::kEtag)) *options.etag = meta.etag;
        return 0;
    } else if (!(meta.flags & ObjectHeaderMeta::kCrc64)) {
        // Nothing but the answer says the bytes differ.
        ZLOG_ERROR("object ` failed its crc64 check and is kept: ` bytes of crc64 ` were sent, the answer named crc64 "
                   "`, the object names none",
                   key, size, expected, answer.crc64);
    } else if (expected_from_answers) {
        // The CRC-64 expected is partly the service's own: a wrong one proves nothing about the object.
        ZLOG_ERROR("object ` failed its crc64 check and is kept: crc64 ` was expected from the bytes sent and "
                   "the service's word for the rest (ranges it copied, or the object's crc64 before an append), "
                   "the object names crc64 ` for ` bytes",
                   key, expected, meta.crc64, meta.size);
    } else if (answer.etag.empty() || !(meta.flags & ObjectMeta::kEtag) || meta.etag != answer.etag) {
        ZLOG_ERROR("object ` failed its crc64 check and is no longer the version written (etag `): kept", key,
                   answer.etag);
    } else if (delete_object(key) != 0) {
        ZLOG_ERROR("object ` failed its crc64 check and could not be deleted", key);
    } else {
        ZLOG_ERROR("object ` failed its crc64 check and was deleted: the service stored ` bytes of crc64 ` for the ` "
                   "bytes of crc64 ` written, and every byte the object held is lost",
                   key, meta.size, meta.crc64, size, expected);
    }
    errno = EIO;
    return -1;
}

}  // namespace keltan::objstore_from_keltan
