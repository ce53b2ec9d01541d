#pragma once
// Makes sure SSL_CERT_FILE names a CA bundle, whichever distribution keeps it
// where, before any TLS connection is made.

class SSLProbe {
public:
    // True when SSL_CERT_FILE names a regular file on return.
    static bool setup_ssl_env();
};
