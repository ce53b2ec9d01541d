// The server side of bench/http_server.sh: an HTTP server on one vCPU that
// answers every request with the same 100-byte body, for an outside load
// generator. Listens on 127.0.0.1 at the port given (0: the kernel picks),
// prints the port and serves until killed.
//   http_server_bench [PORT]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "keltan/common/alog.h"
#include "keltan/io/epoll.h"
#include "keltan/net/http/server.h"
#include "keltan/net/socket.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace {

using namespace keltan::net;
using namespace keltan::net::http;

const std::string kBody(100, 'x');

int fixed_body(void*, Request&, Response& response, std::string_view) {
    response.set_result(200);
    response.headers.insert("Content-Length", std::to_string(kBody.size()));
    return response.write(kBody.data(), kBody.size()) == static_cast<ssize_t>(kBody.size()) ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    default_logger.level = ALOG_ERROR;
    if (keltan::vcpu_init() < 0) return 1;
    keltan::CURRENT->vcpu->master_engine = keltan::new_epoll_master_engine();

    std::unique_ptr<HTTPServer> http(new_http_server());
    http->add_handler({nullptr, &fixed_body}, "");
    std::unique_ptr<ISocketServer> sockets(new_tcp_socket_server());
    EndPoint ep(IPAddr("127.0.0.1"), argc > 1 ? atoi(argv[1]) : 0);
    if (sockets->bind(ep) < 0 || sockets->listen() < 0 || sockets->getsockname(ep) < 0) return 1;
    printf("%u\n", ep.port);
    fflush(stdout);
    sockets->set_handler(ISocketServer::Handler::make<&HTTPServer::handle_connection>(http.get()));
    return sockets->start_loop(true) < 0 ? 1 : 0;
}
