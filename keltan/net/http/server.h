#pragma once
// The HTTP/1.1 server side: turns accepted connections into request and
// response exchanges, each answered by the handler whose prefix pattern
// matches the request target first.
#include <cstdint>
#include <string_view>

#include "keltan/common/object.h"
#include "keltan/net/http/request.h"
#include "keltan/net/http/response.h"
#include "keltan/net/socket.h"

namespace keltan::fs {
class IFileSystem;
}

namespace keltan::net::http {

class HTTPHandler : public Object {
public:
    // Fills `response` for `request`; `pattern` is the prefix that matched
    // (empty for the default handler). A negative result with errno set ends
    // the connection without anything more being sent.
    virtual int handle_request(Request& request, Response& response, std::string_view pattern) = 0;
};

class HTTPServer : public Object {
public:
    using HandlerDelegate = Delegate<int, Request&, Response&, std::string_view>;

    // Serves requests on `stream` until the connection ends; the stream stays
    // the caller's. 0 after a response that ended the connection or when the
    // server stops; -1 on a failure or a peer that left between requests.
    virtual int handle_connection(ISocketStream* stream) = 0;
    // An empty pattern sets the default handler, which answers every request
    // that no pattern matches. Handlers are added before serving starts.
    virtual void add_handler(HandlerDelegate handler, std::string_view pattern) = 0;
    virtual void add_handler(HTTPHandler* handler, bool ownership, std::string_view pattern) = 0;
};

// A peer gets this long to deliver each request head, so that an idle or
// slow connection cannot be held open forever; also the limit of each read
// and write of the exchange that follows.
inline constexpr uint64_t kDefaultRequestHeadTimeout = 60'000'000;

// A running server that answers 404 to every request until handlers are
// added. Destroying it shuts down the connections it is serving and waits
// for them to leave; it must be destroyed on a runtime thread.
HTTPServer* new_http_server(uint64_t request_head_timeout = kDefaultRequestHeadTimeout);

// Serves files of `fs` (not owned) with byte ranges: the request path, less
// all of the matched pattern but its final "/", is opened in `fs`. Paths
// that climb with ".." or pass through a symbolic link are not served.
HTTPHandler* new_fs_handler(keltan::fs::IFileSystem* fs);

}  // namespace keltan::net::http
