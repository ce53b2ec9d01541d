/*
 * Puts a reverse proxy between a client and an upstream, both on loopback, and checks what each
 * side sees of the other's message. A director builds the upstream request from the incoming one,
 * and the modifier kPassOn is given the upstream's answer on its way back. The upstreams are a
 * real file server, a handler that describes the request it got, and scripted peers that send
 * fixed bytes. The last two tests cover failure, which ends differently: an unreachable upstream
 * is answered with 502, a failing director with no answer at all.
 */
#include "keltan/net/http/proxy_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "keltan/fs/localfs.h"
#include "tests/keltan/net/http/scripted_http_peer.h"
#include "tests/keltan/net/http/served_http.h"

namespace keltan::net::http {
namespace {

using testing::Answer;
using testing::curl;
using testing::RawClient;
using testing::ScriptedPeer;
using testing::ServedHTTP;

// Sends each request to the same target under `base` (a URL without a
// path), with every incoming header but Host.
int direct_to(void* base, Request& incoming, Request& upstream) {
    std::string url = *static_cast<std::string*>(base) + std::string(incoming.target());
    if (upstream.reset(incoming.verb(), url) < 0) return -1;
    for (auto [name, value] : incoming.headers) {
        // The client's Host names the proxy; the upstream has to get the one that belongs to the
        // new URL.
        if (name != "Host") upstream.headers.insert(name, value, 1);
    }
    return 0;
}

// A director that fails before it has set up any upstream request.
int refuse(void*, Request&, Request&) {
    errno = EPERM;
    return -1;
}

const ProxyHandler::Modifier kPassOn{nullptr, &ForwardProxyHandler::default_forward_proxy_modifier};

std::string base_of(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// Answers 200 with the request's verb, Host and body.
int describe_request(void*, Request& request, Response& response, std::string_view) {
    std::string text =
        std::string(verb_text(request.verb())) + " " + std::string(request.headers.get_value("Host")) + " ";
    char buf[4096];
    // Reads until nothing is left and not up to an announced length, so chunked bodies are
    // collected in the same way.
    for (ssize_t n; (n = request.read(buf, sizeof(buf))) > 0;) text.append(buf, n);
    response.set_result(200);
    response.headers.insert("Content-Length", std::to_string(text.size()));
    return response.write(text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

// A reverse proxy in front of `upstream_base`, served on loopback.
class ReverseProxy {
public:
    // The director gets the address of base_, and the server's setup captures this object, so a
    // ReverseProxy has to stay where it was built.
    ReverseProxy(std::string upstream_base, ProxyHandler::Director::Func director = &direct_to)
        : base_(std::move(upstream_base)),
          handler_(new_proxy_handler({&base_, director}, kPassOn, nullptr, false)),
          served_([this](HTTPServer* server) { server->add_handler(handler_.get(), false, "/"); }) {}

    std::string url(std::string_view target) const { return base_of(served_.port()) + std::string(target); }
    ServedHTTP& served() { return served_; }

private:
    // The order of these members matters: the handler is built with a pointer to base_ and the
    // server with one to the handler, and destruction runs the other way, server first.
    std::string base_;
    std::unique_ptr<HTTPHandler> handler_;
    ServedHTTP served_;
};

TEST(ProxyHandler, PassesFilesAndTheirRangesOnFromAFileServer) {
    // mkdtemp writes the final name into this array, so it cannot be a constant string.
    char tmpl[] = "/tmp/proxy_handler_test.XXXXXX";
    std::filesystem::path root = mkdtemp(tmpl);
    std::string data;
    for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    std::ofstream(root / "data", std::ios::binary) << data;
    {
        // The inner scope ends proxy, upstream, file handler and file system, in that order,
        // before the directory under them is removed.
        std::unique_ptr<keltan::fs::IFileSystem> fs(
            new_localfs_adaptor(root.c_str(), keltan::fs::ioengine_psync));
        std::unique_ptr<HTTPHandler> files(new_fs_handler(fs.get()));
        // The file is named "data" directly under root, so the "/files/" prefix serves only to
        // select the handler and is not part of the path on disk.
        ServedHTTP upstream([&](HTTPServer* server) { server->add_handler(files.get(), false, "/files/"); });
        ReverseProxy proxy(base_of(upstream.port()));

        EXPECT_EQ(curl(proxy.url("/files/data")), data);
        // Both ends of an HTTP range are inclusive, so 100-199 is 100 bytes, starting with 'w'
        // since 100 % 26 is 22.
        EXPECT_EQ(curl("-r 100-199 " + proxy.url("/files/data")), data.substr(100, 100));
        EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + proxy.url("/files/missing")), "404");
        // Two transfers on one connection to the proxy.
        EXPECT_EQ(curl("-o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " +
                       proxy.url("/files/data") + " " + proxy.url("/files/data")),
                  "200 1\n200 0\n");
    }
    std::filesystem::remove_all(root);
}

TEST(ProxyHandler, PassesRequestBodiesOnWhateverTheirFraming) {
    ServedHTTP upstream([](HTTPServer* server) { server->add_handler({nullptr, &describe_request}, ""); });
    ReverseProxy proxy(base_of(upstream.port()));
    std::string host = "127.0.0.1:" + std::to_string(upstream.port());
    // Without a body the text ends in the space that follows the Host. That Host is the upstream's
    // address, not the proxy's.
    EXPECT_EQ(curl(proxy.url("/x")), "GET " + host + " ");
    EXPECT_EQ(curl("-d payload " + proxy.url("/x")), "POST " + host + " payload");
    // An empty "Expect:" makes curl drop that header, so it sends the body without waiting for a
    // 100 Continue.
    EXPECT_EQ(curl("-H 'Expect:' -H 'Transfer-Encoding: chunked' -d chunked-payload " + proxy.url("/x")),
              "POST " + host + " chunked-payload");
}

// What the client gets for what the upstream answers: the status as it
// came (redirects are the client's to follow), each header name once, and
// a body of unannounced length in chunks.
TEST(ProxyHandler, PassesTheUpstreamAnswerOn) {
    struct Case {
        std::string answer;
        std::string_view status, header, body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200", "Content-Length: 5\r\n", "hello"},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "200", "Transfer-Encoding: chunked\r\n",
         "until the end"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "200",
         "Transfer-Encoding: chunked\r\n", "abc"},
        {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", "302",
         "Location: /elsewhere\r\n", ""},
        {"HTTP/1.1 404 Not Found\r\nX-Twice: 1\r\nX-Twice: 2\r\nContent-Length: 2\r\n\r\nno", "404",
         "X-Twice: ", "no"},
    };
    for (const Case& c : cases) {
        // The peer closes after each answer, which is the only thing that marks the end of the
        // "until the end" body. Peer and proxy are new for each case, so no connection or recorded
        // request carries over.
        ScriptedPeer upstream([&](const std::string&, int) { return Answer{c.answer, true}; });
        ReverseProxy proxy(base_of(upstream.port()));
        // With -i the head comes before the body in the output; curl has already removed the
        // chunked coding, so bodies compare as plain text.
        std::string out = curl("-i " + proxy.url("/x"));
        EXPECT_TRUE(out.starts_with("HTTP/1.1 " + std::string(c.status) + " ")) << out;
        EXPECT_NE(out.find(c.header), std::string::npos) << out;
        // Holds when the name occurs once and also when it is absent, as both searches then return
        // npos; two occurrences would give different positions.
        EXPECT_EQ(out.find("X-Twice"), out.rfind("X-Twice")) << out;
        EXPECT_TRUE(out.ends_with("\r\n\r\n" + std::string(c.body))) << out;
        // Exactly one request also means that the proxy did not repeat it; the assertion has to
        // stop the test here because the next line indexes the list.
        ASSERT_EQ(upstream.requests().size(), 1u);
        EXPECT_TRUE(upstream.requests()[0].starts_with("GET /x HTTP/1.1\r\n"));
    }
}

TEST(ProxyHandler, AnUnreachableUpstreamGetsBadGatewayAndEndsTheConnection) {
    uint16_t closed_port = ScriptedPeer([](const std::string&, int) { return Answer{}; }).port();
    ReverseProxy proxy(base_of(closed_port));
    RawClient client(proxy.served().port());
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string response = client.response();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << response;
    EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(client.closed_by_peer());
    // The 502 counts as a completed answer, so the result is 0 even though the connection is
    // closed after it.
    EXPECT_EQ(proxy.served().results(1), std::vector<int>{0});
}

TEST(ProxyHandler, AFailingDirectorDropsTheConnectionWithoutAnswer) {
    // The base is never used, because refuse fails without looking at it.
    ReverseProxy proxy("http://upstream.invalid", &refuse);
    RawClient client(proxy.served().port());
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_TRUE(client.closed_by_peer());
    // The director's failure becomes the handler's result, unlike the 0 for an upstream that
    // cannot be reached.
    EXPECT_EQ(proxy.served().results(1), std::vector<int>{-1});
}

}  // namespace
}  // namespace keltan::net::http
