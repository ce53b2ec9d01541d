#include "keltan/common/simple_dom.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keltan/fs/filesystem.h"
#include "keltan/fs/localfs.h"
#include "tests/keltan/common/simple_dom_test_util.h"

using namespace keltan::SimpleDOM;
using namespace simple_dom_test;

TEST(SimpleDom, InvalidArguments) {
    char text[] = "{}";
    errno = 0;
    auto log = logged([&] { EXPECT_FALSE(parse(nullptr, 2, JSON)); });
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(log.find("invalid argument:"), std::string::npos) << log;
    errno = 0;
    EXPECT_FALSE(parse(text, 0, JSON | 0x100));  // the stack text must not be freed
    EXPECT_EQ(errno, EINVAL);

    // A document type above 3 frees a handed-over text (the leak checker
    // of the sanitizer build notices when it does not).
    char* owned = strdup("{}");
    errno = 0;
    log = logged([&] { EXPECT_FALSE(parse(owned, 2, 4 | 0x100)); });
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(log.find("invalid document type 104"), std::string::npos) << log;
}

TEST(SimpleDom, FailedParseFreesHandedOverTextOnce) {
    const char* broken[] = {"{oops}", "<a>x", "{a: [", "[broken"};
    for (int type : {JSON, XML, YAML, INI}) {
        char* text = strdup(broken[type]);
        EXPECT_FALSE(parse(text, strlen(text), type | 0x300)) << type;
    }
}

TEST(SimpleDom, TextStaysWithCallerWithoutOwnership) {
    std::string text = R"({"a": "x\ty"})";
    {
        auto root = parse(text.data(), text.size(), JSON);
        ASSERT_TRUE(root);
        EXPECT_EQ(root["a"].value(), "x\ty");
        EXPECT_EQ(root["a"].value().data(), text.data() + 7);  // a view into the caller's text
    }
    // The text was rewritten in place and is still the caller's to use.
    EXPECT_EQ(text.size(), 13u);
    EXPECT_EQ(text.back(), '\0');
}

// Every handle holds the document: a child may outlive the handle of the
// root, and the last handle frees the tree and the owned text.
TEST(SimpleDom, HandlesShareTheDocument) {
    Node child;
    {
        auto root = parse_copy(R"({"a": {"b": "c"}})", JSON);
        child = root["a"]["b"];
        Node copy = root;
        Node moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_TRUE(moved["a"]);
    }
    EXPECT_EQ(child.value(), "c");
    EXPECT_EQ(child.key(), "b");
    child = Node();
    EXPECT_FALSE(child);
    EXPECT_FALSE(child["x"]);
    EXPECT_TRUE(child.value().empty());
    EXPECT_EQ(child.num_children(), 0u);
}

TEST(SimpleDom, HandlesAcrossThreads) {
    auto root = parse_copy(R"({"k": [1, 2, 3]})", JSON);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([root] {
            for (int i = 0; i < 20000; ++i) {
                Node k = root["k"];
                Node item = k.get(i % 3);
                ASSERT_EQ(item.value().size(), 1u);
            }
        });
    }
    root = Node();  // the threads' copies keep the document
    for (auto& t : threads) t.join();
}

class SimpleDomFile : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/simple_dom_test.XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        _dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(_dir); }

    std::string write(const char* name, std::string_view content) {
        auto path = _dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string _dir;
};

TEST_F(SimpleDomFile, ParsesLocalFilesAndFilesOfAFileSystem) {
    auto root = parse_file(write("doc.xml", "<r><k>v</k></r>\n").c_str(), XML);
    ASSERT_TRUE(root);
    EXPECT_EQ(root["r"]["k"].value(), "v");

    // Larger than the first read buffer, so the buffer grows while reading.
    std::string json = "{\"pad\": \"" + std::string(5000, 'x') + "\", \"k\": 1}";
    std::unique_ptr<keltan::fs::IFileSystem> fs(
        new_localfs_adaptor(_dir.c_str(), keltan::fs::ioengine_psync));
    ASSERT_TRUE(fs);
    write("doc.json", json);
    auto doc = parse_file("doc.json", JSON, fs.get());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc["k"].value(), "1");
    EXPECT_EQ(doc["pad"].value().size(), 5000u);
}

TEST_F(SimpleDomFile, MissingEmptyAndBrokenFiles) {
    auto missing = _dir + "/missing.json";
    errno = 0;
    auto log = logged([&] { EXPECT_FALSE(parse_file(missing.c_str(), JSON)); });
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(log.find("failed to open file " + missing + " errno=2"), std::string::npos) << log;

    EXPECT_FALSE(parse_file(write("empty.json", "").c_str(), JSON));
    // The buffer read from a file that does not parse is freed once, by parse.
    EXPECT_FALSE(parse_file(write("broken.json", "{\"a\": }").c_str(), JSON));
}
