#include "keltan/net/tls_error.h"

#include <openssl/err.h>

#include <cerrno>

#include "keltan/common/alog.h"

namespace keltan::net {

const char* take_tls_error_text(char (&buf)[kTLSErrorTextSize]) {
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    // The rest belongs to the same failure; left queued it would be blamed
    // on the next read or write of this OS thread.
    ERR_clear_error();
    return buf;
}

int tls_error_to_errno(unsigned long code) {
    switch (ERR_GET_REASON(code)) {
        case ERR_R_BIO_LIB:
            return ECONNRESET;
        case ERR_R_FATAL:
        case ERR_R_MALLOC_FAILURE:
        case ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED:
        case ERR_R_PASSED_NULL_PARAMETER:
        case ERR_R_INTERNAL_ERROR:
        case ERR_R_DISABLED:
            return EIO;
        default:
            return EPERM;
    }
}

void drain_tls_errors_to_errno() {
    while (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        LOG_ERROR("SSL error: ", text);
        errno = tls_error_to_errno(code);
    }
}

}  // namespace keltan::net
