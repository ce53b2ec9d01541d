// One TLS connection on loopback carrying 64 KiB writes, and full handshakes
// one after another: keltan's TLS streams against blocking OpenSSL calls on
// two OS threads.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/io/epoll.h"
#include "keltan/net/socket.h"
#include "keltan/net/tls.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace {

// Each benchmark builds its peers, starts a server thread, times the client side in the benchmark
// loop and then joins the server. The bulk pair streams chunks one way until the client closes the
// connection, which ends the server's read loop. The handshake pair opens a new connection per
// iteration for a one-byte echo, and a final 'q' makes the server return. Both pairs use one
// certificate held in memory, and every join must come after the closing or the 'q', or it would
// wait forever.
constexpr size_t kChunk = 64 << 10;

// A self-signed certificate made once with the openssl command line; the
// clients do not verify it, alike on both sides.
struct BenchCert {
    std::string cert, key;

    BenchCert() {
        char dir[] = "/tmp/tls_bench.XXXXXX";
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        if (!mkdtemp(dir)) std::abort();
        std::string d = dir;
        // -nodes leaves the key without a passphrase, so loading the PEM later never prompts for
        // one.
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=localhost -keyout " +
            d + "/k.pem -out " + d + "/c.pem >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) std::abort();
        cert = slurp(d + "/c.pem");
        key = slurp(d + "/k.pem");
        // Both PEM texts are in memory by now, so nothing needs the directory any more.
        std::system(("rm -rf " + d).c_str());
    }

    static std::string slurp(const std::string& path) {
        std::string s;
        FILE* f = fopen(path.c_str(), "r");
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof(buf), f)) s.append(buf, n);
        fclose(f);
        return s;
    }
};

const BenchCert& bench_cert() {
    // Made on the first call and kept until exit, so the openssl command runs once per process,
    // and pointers into the strings stay valid for every benchmark.
    static BenchCert cert;
    return cert;
}

// The calling OS thread as a vCPU with the epoll engine.
struct RuntimeScope {
    RuntimeScope() {
        default_logger.level = ALOG_WARN;
        keltan::vcpu_init(0);
        keltan::CURRENT->vcpu->master_engine = keltan::new_epoll_master_engine();
    }
    ~RuntimeScope() {
        // The engine belongs to this vCPU, so it is taken down before the vCPU itself.
        keltan::reset_master_event_engine_default();
        keltan::vcpu_fini();
    }
};

// --- keltan ----------------------------------------------------------------

using namespace keltan::net;

// The client holds a raw pointer to client_ctx. Members are destroyed in reverse order, so the
// client goes first; keep it declared after the context.
struct KeltanPeers {
    std::unique_ptr<TLSContext> server_ctx{new_tls_context(
        bench_cert().cert.c_str(), bench_cert().key.c_str(), nullptr, TLSVersion::AnyVersion)};
    std::unique_ptr<TLSContext> client_ctx{
        new_tls_context(nullptr, nullptr, nullptr, TLSVersion::AnyVersion)};
    std::unique_ptr<ISocketClient> client{new_tls_client(client_ctx.get(), new_tcp_socket_client(), true)};
};

// Accepts connections on an OS thread of its own and hands each to `serve`
// until it answers false; tells the port through `port`.
template <typename Serve>
std::thread keltan_server(KeltanPeers& peers, std::atomic<uint16_t>& port, Serve serve) {
    // peers and port are captured by reference, so the caller must join the thread before either
    // goes out of scope.
    return std::thread([&peers, &port, serve] {
        RuntimeScope runtime;
        std::unique_ptr<ISocketServer> server(
            new_tls_server(peers.server_ctx.get(), new_tcp_socket_server(), true));
        // Port 0 lets the kernel choose a free port, which getsockname then reads back.
        server->bind(EndPoint(IPAddr("127.0.0.1"), 0));
        server->listen();
        EndPoint ep;
        server->getsockname(ep);
        // Published only after listen, so a client that sees a nonzero port can connect at once.
        port = ep.port;
        for (;;) {
            std::unique_ptr<ISocketStream> s(server->accept());
            if (!s || !serve(s.get())) return;
        }
    });
}

// Zero means not yet published. The wait sleeps the keltan thread, so the caller needs a
// RuntimeScope.
uint16_t wait_for(std::atomic<uint16_t>& port) {
    while (!port) keltan::thread_usleep(100);
    return port;
}

// Reads until the end of the stream; one connection only.
bool drain(ISocketStream* s) {
    std::vector<char> buf(kChunk);
    while (s->recv(buf.data(), buf.size()) > 0) {
    }
    return false;
}

// Answers one byte with itself; a 'q' ends the server.
bool echo_byte(ISocketStream* s) {
    // Starting from 0, a failed read leaves a value other than 'q', and the server goes on to the
    // next connection.
    char c = 0;
    if (s->read(&c, 1) == 1) s->write(&c, 1);
    return c != 'q';
}

void BM_TlsBulk_keltan(benchmark::State& state) {
    RuntimeScope runtime;
    KeltanPeers peers;
    std::atomic<uint16_t> port{0};
    std::thread server = keltan_server(peers, port, drain);
    std::unique_ptr<ISocketStream> s(peers.client->connect(EndPoint(IPAddr("127.0.0.1"), wait_for(port))));
    std::vector<char> chunk(kChunk, 'x');
    for (auto _ : state)
        if (s->write(chunk.data(), chunk.size()) != ssize_t(chunk.size()))
            state.SkipWithError("write failed");
    // Closing the stream ends drain on the server; joining first would deadlock.
    s.reset();
    server.join();
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_TlsBulk_keltan)->UseRealTime();

// One connection and a one-byte round trip, which the handshake precedes.
bool keltan_exchange(ISocketClient* client, const EndPoint& ep, char c) {
    // The stream is closed on return, so the next call has to connect and handshake again.
    std::unique_ptr<ISocketStream> s(client->connect(ep));
    return s && s->write(&c, 1) == 1 && s->read(&c, 1) == 1;
}

void BM_TlsHandshake_keltan(benchmark::State& state) {
    RuntimeScope runtime;
    KeltanPeers peers;
    std::atomic<uint16_t> port{0};
    std::thread server = keltan_server(peers, port, echo_byte);
    EndPoint ep(IPAddr("127.0.0.1"), wait_for(port));
    for (auto _ : state)
        if (!keltan_exchange(peers.client.get(), ep, 'h')) state.SkipWithError("handshake failed");
    keltan_exchange(peers.client.get(), ep, 'q');
    server.join();
}
BENCHMARK(BM_TlsHandshake_keltan)->UseRealTime();

// --- OpenSSL with blocking sockets ------------------------------------------

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct OpensslPeers {
    SslCtx server_ctx{SSL_CTX_new(TLS_server_method())};
    SslCtx client_ctx{SSL_CTX_new(TLS_client_method())};
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};

    // The listener is bound and listening when the constructor ends, so clients may connect before
    // the server thread reaches accept; the backlog holds them.
    OpensslPeers() {
        // A close alert to a peer that has gone must fail, not end the process.
        signal(SIGPIPE, SIG_IGN);
        // A length of -1 means up to the terminating zero. The BIO reads the string without
        // copying it, which works because the certificate outlives it.
        BIO* cert = BIO_new_mem_buf(bench_cert().cert.c_str(), -1);
        BIO* key = BIO_new_mem_buf(bench_cert().key.c_str(), -1);
        X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        if (SSL_CTX_use_certificate(server_ctx.get(), x) != 1 ||
            SSL_CTX_use_PrivateKey(server_ctx.get(), k) != 1)
            std::abort();
        // The context took its own references to the certificate and key, so these are released
        // here.
        X509_free(x);
        EVP_PKEY_free(k);
        BIO_free(cert);
        BIO_free(key);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // addr still has port 0 for the bind; getsockname then overwrites it with the chosen port,
        // which connect() uses.
        socklen_t len = sizeof(addr);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(listener, 128);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~OpensslPeers() { ::close(listener); }

    // A connected, handshaken connection of either side.
    SSL* accept() {
        return handshake(SSL_new(server_ctx.get()), ::accept(listener, nullptr, nullptr), SSL_accept);
    }
    SSL* connect() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
        return handshake(SSL_new(client_ctx.get()), fd, SSL_connect);
    }
    // step is SSL_accept or SSL_connect, the only difference between the two sides. TCP_NODELAY
    // keeps small writes, such as the echoed byte, from waiting for earlier data to be
    // acknowledged.
    static SSL* handshake(SSL* ssl, int fd, int (*step)(SSL*)) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL_set_fd(ssl, fd);
        if (step(ssl) != 1) std::abort();
        return ssl;
    }
    static void close(SSL* ssl) {
        // Sends the close alert without waiting for the peer's. SSL_set_fd leaves the descriptor
        // to the caller, so it is closed here, and before SSL_free, since it is read from ssl.
        SSL_shutdown(ssl);
        ::close(SSL_get_fd(ssl));
        SSL_free(ssl);
    }
};

void BM_TlsBulk_openssl(benchmark::State& state) {
    OpensslPeers peers;
    std::thread server([&peers] {
        SSL* ssl = peers.accept();
        std::vector<char> buf(kChunk);
        // SSL_read returns 0 once the client's close alert arrives, which ends the loop.
        while (SSL_read(ssl, buf.data(), buf.size()) > 0) {
        }
        OpensslPeers::close(ssl);
    });
    SSL* ssl = peers.connect();
    std::vector<char> chunk(kChunk, 'x');
    for (auto _ : state)
        if (SSL_write(ssl, chunk.data(), chunk.size()) != int(chunk.size()))
            state.SkipWithError("write failed");
    OpensslPeers::close(ssl);
    server.join();
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_TlsBulk_openssl)->UseRealTime();

bool openssl_exchange(OpensslPeers& peers, char c) {
    SSL* ssl = peers.connect();
    bool ok = SSL_write(ssl, &c, 1) == 1 && SSL_read(ssl, &c, 1) == 1;
    OpensslPeers::close(ssl);
    return ok;
}

void BM_TlsHandshake_openssl(benchmark::State& state) {
    OpensslPeers peers;
    std::thread server([&peers] {
        // c lives across connections: after 'h' the loop accepts again, after 'q' it echoes,
        // closes and ends.
        for (char c = 0; c != 'q';) {
            SSL* ssl = peers.accept();
            if (SSL_read(ssl, &c, 1) == 1) SSL_write(ssl, &c, 1);
            OpensslPeers::close(ssl);
        }
    });
    for (auto _ : state)
        if (!openssl_exchange(peers, 'h')) state.SkipWithError("handshake failed");
    openssl_exchange(peers, 'q');
    server.join();
}
BENCHMARK(BM_TlsHandshake_openssl)->UseRealTime();

}  // namespace
