#pragma once
// Small pieces that the request builders share: bodies from iovec arrays,
// Content-MD5 values, XML text and content types by extension.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "keltan/common/iovector.h"
#include "keltan/net/http/request.h"

namespace keltan::objstore_from_keltan {

// Body writer of an operation whose body is the iovector_view at `view`: 0
// once all of it is written, else -1 (errno kept).
ssize_t body_writer_cb(void* view, keltan::net::http::Request* req);

// Base64 of the MD5 digest of the bytes: a "content-md5" value.
std::string md5_base64(iovector_view view);

// The text with & < > " ' TAB LF CR written as XML references.
std::string xml_escape(std::string_view text);

// Whether an XML document can hold the text at all: UTF-8 of characters that
// XML allows (no control character but TAB, LF and CR, no U+FFFE or U+FFFF).
bool xml_can_carry(std::string_view text);

// The content type of the key's extension (the text after its last "."),
// empty when the extension is unknown.
std::string_view lookup_mime_type(std::string_view key);

}  // namespace keltan::objstore_from_keltan
