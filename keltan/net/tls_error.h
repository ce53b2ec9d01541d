#pragma once
// OpenSSL's error queue turned into log text and errno values.

#include <cstddef>

namespace keltan::net {

// Room for one error text of the library.
inline constexpr size_t kTLSErrorTextSize = 4096;

// Writes the text of the oldest queued error of the calling thread into
// `buf` and empties the queue; returns `buf`.
const char* take_tls_error_text(char (&buf)[kTLSErrorTextSize]);

// The errno an error code stands for: a failure of the BIO (of the wrapped
// stream) is ECONNRESET, the library's fatal reasons are EIO, anything else
// (a refused certificate, a protocol error) is EPERM.
int tls_error_to_errno(unsigned long code);

// Drains the calling thread's error queue after a failed read or write,
// logging each error; the newest decides errno. An empty queue leaves errno
// as the wrapped stream set it.
void drain_tls_errors_to_errno();

}  // namespace keltan::net
