#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "keltan/fs/localfs.h"
#include "keltan/net/http/server.h"
#include "tests/keltan/net/http/served_http.h"

namespace keltan::net::http {
namespace {

using testing::curl;
using testing::RawClient;
using testing::ServedHTTP;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Files under a fresh directory, served under /files/ by a file handler over
// a local file system rooted there; a secret lies beside that root.
class FsHandlerTest : public ::testing::Test {
protected:
    FsHandlerTest() {
        char tmpl[] = "/tmp/fs_handler_test.XXXXXX";
        top_ = mkdtemp(tmpl);
        root_ = top_ / "root";
        std::filesystem::create_directories(root_ / "sub");
        for (int i = 0; i < 1000; ++i) data_.push_back(static_cast<char>('a' + i % 26));
        write_file(root_ / "data", data_);
        write_file(root_ / "empty", "");
        write_file(root_ / "sub" / "a.txt", "in sub");
        write_file(top_ / "secret", "secret");
        std::filesystem::create_symlink(top_ / "secret", root_ / "link");
        std::filesystem::create_directory_symlink(top_, root_ / "up");
        fs_.reset(new_localfs_adaptor(root_.c_str(), keltan::fs::ioengine_psync));
        handler_.reset(new_fs_handler(fs_.get()));
        served_ = std::make_unique<ServedHTTP>(
            [this](HTTPServer* server) { server->add_handler(handler_.get(), false, "/files/"); });
    }
    ~FsHandlerTest() override {
        served_.reset();
        std::filesystem::remove_all(top_);
    }

    std::string request(std::string_view verb, std::string_view target, std::string_view range = {}) {
        RawClient client(served_->port());
        std::string head = std::string(verb) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
        if (!range.empty()) head += "Range: " + std::string(range) + "\r\n";
        EXPECT_TRUE(client.send(head + "\r\n"));
        return client.response(verb != "HEAD");
    }

    std::filesystem::path top_, root_;
    std::string data_;
    std::unique_ptr<keltan::fs::IFileSystem> fs_;
    std::unique_ptr<HTTPHandler> handler_;
    std::unique_ptr<ServedHTTP> served_;
};

std::string_view body_of(std::string_view response) {
    return response.substr(response.find("\r\n\r\n") + 4);
}

TEST_F(FsHandlerTest, RangesSelectTheirBytes) {
    struct Case {
        std::string_view range;
        std::string_view status;
        size_t first, count;
        std::string_view content_range;
    } cases[] = {
        {"", "200 OK", 0, 1000, ""},
        {"bytes=0-99", "206 Partial Content", 0, 100, "bytes 0-99/1000"},
        {"bytes=900-", "206 Partial Content", 900, 100, "bytes 900-999/1000"},
        {"bytes=-100", "206 Partial Content", 900, 100, "bytes 900-999/1000"},
        {"bytes=990-5000", "206 Partial Content", 990, 10, "bytes 990-999/1000"},
        {"bytes=-5000", "200 OK", 0, 1000, ""},
    };
    for (const Case& c : cases) {
        std::string response = request("GET", "/files/data", c.range);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 " + std::string(c.status) + "\r\n"))
            << c.range << response;
        EXPECT_NE(response.find("Content-Length: " + std::to_string(c.count) + "\r\n"), std::string::npos);
        EXPECT_EQ(body_of(response), std::string_view(data_).substr(c.first, c.count)) << c.range;
        if (c.content_range.empty()) {
            EXPECT_EQ(response.find("Content-Range"), std::string::npos);
        } else {
            EXPECT_NE(response.find("Content-Range: " + std::string(c.content_range) + "\r\n"),
                      std::string::npos);
        }
    }
}

TEST_F(FsHandlerTest, UnsatisfiableRangesAreRefused) {
    for (std::string_view range : {"bytes=1000-", "bytes=-0", "bytes=500-400"}) {
        std::string response = request("GET", "/files/data", range);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 416 ")) << range << response;
        EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos);
    }
}

TEST_F(FsHandlerTest, AnEmptyFileIsServedWholeOrRefusedBeyondItsStart) {
    for (std::string_view range : {"", "bytes=0-"}) {
        std::string response = request("GET", "/files/empty", range);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << range;
        EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos);
    }
    EXPECT_TRUE(request("GET", "/files/empty", "bytes=5-").starts_with("HTTP/1.1 416 "));
}

TEST_F(FsHandlerTest, HeadGetsTheHeadOfGetWithoutBody) {
    std::string get = request("GET", "/files/data", "bytes=0-99");
    std::string head = request("HEAD", "/files/data", "bytes=0-99");
    EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
}

TEST_F(FsHandlerTest, ThePatternLeavesItsSlashAsTheRootAndTheQueryIsNoPart) {
    std::string response = request("GET", "/files/sub/a.txt?v=1");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_EQ(body_of(response), "in sub");
}

// Nothing outside the root is served, whether reached by ".." or through a
// symbolic link; nor are names that are not regular files.
TEST_F(FsHandlerTest, OnlyRegularFilesInsideTheRootAreServed) {
    for (std::string_view target : {"/files/missing", "/files/../secret", "/files/sub/../../secret",
                                    "/files/link", "/files/up/secret", "/files/sub", "/files/"}) {
        std::string response = request("GET", target);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n")) << target << response;
        EXPECT_EQ(response.find("secret\r\n"), std::string::npos);
        EXPECT_TRUE(body_of(response).empty());
    }
}

TEST_F(FsHandlerTest, CurlKeepsTheConnectionAcrossNotFoundAnswers) {
    std::string base = "http://127.0.0.1:" + std::to_string(served_->port());
    // num_connects counts the connections each transfer had to open.
    std::string out = curl("-o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " + base +
                           "/nothing " + base + "/files/missing");
    EXPECT_EQ(out, "404 1\n404 0\n");
}

TEST_F(FsHandlerTest, CurlFetchesRangesOfAFile) {
    std::string url = "http://127.0.0.1:" + std::to_string(served_->port()) + "/files/data";
    EXPECT_EQ(curl(url), data_);
    EXPECT_EQ(curl("-r 100-199 " + url), data_.substr(100, 100));
    EXPECT_EQ(curl("-r -10 " + url), data_.substr(990));
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -r 2000- " + url), "416");
}

}  // namespace
}  // namespace keltan::net::http
