/*
 * Turns request data into what is sent: a scattered buffer into a written body, such a buffer into
 * a content-md5 value, and text into XML. xml_escape replaces special characters but passes other
 * bytes through unchecked, so text that may be malformed needs xml_can_carry first. The functions
 * share no state.
 */
#include "store/zel_request_helpers.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "keltan/net/base64.h"
#include "src/common/zelfs_log.h"

namespace keltan::objstore_from_keltan {

ssize_t body_writer_cb(void* view, keltan::net::http::Request* req) {
    const auto* body = static_cast<const iovector_view*>(view);
    const ssize_t ret = req->writev(body->iov, body->iovcnt);
    if (ret == static_cast<ssize_t>(body->sum())) return 0;
    // Saved because logging may change errno, which the caller is to find as writev left it.
    const int e = errno;
    ZLOG_ERROR("stream writev failed!", NamedValue("ret", ret), NamedValue("errno", e));
    errno = e;
    return -1;
}

std::string md5_base64(iovector_view view) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    // Pieces are hashed in order, so the digest is that of the joined bytes, however they are
    // split.
    for (const iovec& v : view) EVP_DigestUpdate(ctx, v.iov_base, v.iov_len);
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    std::string out;
    keltan::net::Base64Encode({reinterpret_cast<const char*>(digest), size}, out);
    return out;
}

std::string xml_escape(std::string_view text) {
    // The replacement of each byte, empty for bytes copied as they are.
    static const auto replacements = [] {
        std::array<std::string_view, 256> map{};
        map['&'] = "&amp;";
        map['<'] = "&lt;";
        map['>'] = "&gt;";
        map['"'] = "&quot;";
        map['\''] = "&apos;";
        // Parsers turn a raw CR into LF, and a raw TAB or LF in an attribute into a space; as
        // references they survive.
        map['\t'] = "&#x9;";
        map['\n'] = "&#xA;";
        map['\r'] = "&#xD;";
        return map;
    }();
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        const std::string_view r = replacements[static_cast<unsigned char>(c)];
        if (r.empty()) {
            out.push_back(c);
        } else {
            out.append(r);
        }
    }
    return out;
}

bool xml_can_carry(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            ++p;
            continue;
        }
        // The sequence's length, the lead byte's bits and the smallest
        // character it may encode (anything less is an overlong form).
        ptrdiff_t len;
        uint32_t ch, least;
        if ((c & 0xE0) == 0xC0) {
            len = 2, ch = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, ch = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, ch = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // Tested before the loop reads ahead, so a sequence cut off by the end of the text is
        // refused, not overrun.
        if (end - p < len) return false;
        for (ptrdiff_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            ch = (ch << 6) | (p[i] & 0x3F);
        }
        // C3 A9 gives (3 << 6) | 0x29 = 0xE9, which passes; C0 AF gives 0x2F, below 0x80, and is
        // refused as overlong. The range from 0xD800 to 0xDFFF holds surrogates, which UTF-8 may
        // not encode.
        if (ch < least || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF) || ch == 0xFFFE || ch == 0xFFFF) {
            return false;
        }
        p += len;
    }
    return true;
}

}  // namespace keltan::objstore_from_keltan
