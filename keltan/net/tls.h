#pragma once
// TLS over any runtime socket stream, through OpenSSL. The bytes travel
// through the wrapped stream's own calls, so every wait happens in the
// runtime's event engine and the wrapped stream's timeouts apply unchanged.

#include "keltan/common/object.h"

namespace keltan::net {

class ISocketStream;
class ISocketClient;
class ISocketServer;

// The protocol method a context is made with; any other value means TLSv1_2.
enum class TLSVersion : int {
    AnyVersion = 0,
    TLSv1_1 = 1,
    TLSv1_2 = 2,
};

// Passed to OpenSSL as its verify flags.
enum class VerifyMode : int {
    None = 0,
    Peer = 1,
};

// The side of the handshake a stream takes.
enum class SecurityRole : int {
    Client = 1,
    Server = 2,
};

// Settings shared by many connections. Change them before connections are
// made; streams already made keep working after the context is deleted.
class TLSContext : public Object {
public:
    // Returns the length stored (at most 4095 characters).
    virtual int set_pass_phrase(const char* pass_phrase) = 0;
    virtual int set_cert(const char* cert_pem) = 0;
    // Decrypts with `pass_phrase` when given; the key must match the certificate.
    virtual int set_pkey(const char* key_pem, const char* pass_phrase) = 0;
    // Loads the default trust locations, then sets the mode.
    virtual int set_verify_mode(VerifyMode mode) = 0;
    // The next three turn peer verification on.
    virtual int set_ca_cert(const char* ca_cert_pem) = 0;
    virtual int set_ca_file(const char* ca_file, const char* ca_path) = 0;
};

// Any of the texts may be null. Null on failure.
TLSContext* new_tls_context(const char* cert_pem, const char* key_pem, const char* pass_phrase,
                            TLSVersion version = TLSVersion::TLSv1_2);

// No handshake happens here: the first read or write of the stream performs
// it. With `ownership` the TLS stream closes and deletes `base`.
ISocketStream* new_tls_stream(TLSContext* ctx, ISocketStream* base, SecurityRole role, bool ownership);

// Every stream these make is a TLS stream; `ctx` must outlive them.
ISocketClient* new_tls_client(TLSContext* ctx, ISocketClient* base, bool ownership);
ISocketServer* new_tls_server(TLSContext* ctx, ISocketServer* base, bool ownership);

// Names the server a client stream expects, for SNI and the certificate
// check. Call it before the first read or write. Reaches through forwarding
// wrappers; streams without TLS are left alone.
void tls_stream_set_hostname(ISocketStream* stream, const char* hostname);

// The one-time library initialisation; new_tls_context runs it.
void __OpenSSLGlobalInit();

}  // namespace keltan::net
