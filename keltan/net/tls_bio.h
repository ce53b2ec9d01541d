#pragma once
// An OpenSSL BIO whose reads and writes are a runtime stream's own calls, so
// TLS waits where the stream waits and inherits its timeouts.

#include <openssl/bio.h>

namespace keltan::net {

class ISocketStream;

// A BIO over `stream`, which it never closes. Null when the library cannot
// make one.
BIO* new_stream_bio(ISocketStream* stream);

}  // namespace keltan::net
