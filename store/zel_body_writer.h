#pragma once
#include <sys/types.h>

#include <cstdint>

#include "keltan/net/http/request.h"
#include "store/zel_client.h"

namespace keltan::objstore_from_keltan {

// The body of an upload, written by the caller's writer when the HTTP client
// asks for it (again on every attempt); anything but exactly `size` bytes
// fails the attempt.
struct SizedBodyWriter {
    Client::BodyDelegate writer;
    uint64_t size;

    ssize_t write(keltan::net::http::Request* req);
    Delegate<ssize_t, keltan::net::http::Request*> delegate() {
        return Delegate<ssize_t, keltan::net::http::Request*>::make<&SizedBodyWriter::write>(this);
    }
};

}  // namespace keltan::objstore_from_keltan
