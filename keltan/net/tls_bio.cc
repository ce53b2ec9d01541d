#include "keltan/net/tls_bio.h"

#include <cstring>
#include <mutex>

#include "keltan/net/socket.h"

namespace keltan::net {

namespace {

// Hands the BIO its stream; `num` is the close flag.
constexpr int kCtrlSetStream = 106;

ISocketStream* stream_of(BIO* bio) {
    return static_cast<ISocketStream*>(BIO_get_data(bio));
}

// The stream blocks the calling runtime thread until data moves, so no retry
// flag is ever set: OpenSSL never has to come back later.
int bio_read(BIO* bio, char* buf, int len) {
    return stream_of(bio)->recv(buf, len, 0);
}

int bio_write(BIO* bio, const char* buf, int len) {
    return stream_of(bio)->write(buf, len);
}

int bio_puts(BIO* bio, const char* text) {
    return bio_write(bio, text, strlen(text));
}

long bio_ctrl(BIO* bio, int cmd, long num, void* ptr) {
    switch (cmd) {
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(bio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(bio, num);
            return 1;
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        case kCtrlSetStream:
            BIO_set_data(bio, ptr);
            BIO_set_shutdown(bio, num);
            BIO_set_init(bio, 1);
            return 1;
        default:
            return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

// The stream is not the BIO's to close.
int bio_destroy(BIO*) {
    return 1;
}

BIO_METHOD* stream_bio_method() {
    static BIO_METHOD* method;
    static std::once_flag once;
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "BIO_KELTAN_SOCKSTREAM");
        if (!method) return;
        BIO_meth_set_write(method, bio_write);
        BIO_meth_set_read(method, bio_read);
        BIO_meth_set_puts(method, bio_puts);
        BIO_meth_set_ctrl(method, bio_ctrl);
        BIO_meth_set_create(method, bio_create);
        BIO_meth_set_destroy(method, bio_destroy);
    });
    return method;
}

}  // namespace

BIO* new_stream_bio(ISocketStream* stream) {
    BIO_METHOD* method = stream_bio_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (bio) BIO_ctrl(bio, kCtrlSetStream, 0, stream);
    return bio;
}

}  // namespace keltan::net
