/*
 * Checks batch_get_objects, which reads ranges of several objects with one POST and takes the
 * answer as a stream of binary frames. One test reads a stored object through the emulator; the
 * other builds streams with frame and end_frame and has the emulator return them through
 * answer_with. make_items must run before each call, as it sets up the buffers, metadata and items
 * that the call fills and the tests then inspect.
 */
#include <string>
#include <vector>

#include "keltan/net/base64.h"
#include "tests/store/zel_client_call.h"

namespace keltan::objstore_from_keltan {
namespace {

using testing::LogCapture;
using zelfs::testing::FaultRule;

// One frame on the wire: header, payload, four trailer bytes.
std::string frame(uint32_t type, uint32_t ref, std::string_view payload, int64_t length = -1) {
    // A negative length means the payload's real size; another value lets the header declare a
    // size the payload does not have.
    const uint32_t n = length < 0 ? payload.size() : uint32_t(length);
    std::string f(16, '\0');
    f[1] = char(type >> 16), f[2] = char(type >> 8), f[3] = char(type);
    // Numbers are big-endian: type in bytes 1 to 3, ref in 4 to 7, length in 8 to 11. A length of
    // 4 becomes 00 00 00 04.
    for (int i = 0; i < 4; i++) f[4 + i] = char(ref >> (24 - 8 * i)), f[8 + i] = char(n >> (24 - 8 * i));
    return f.append(payload).append("CRC!");
}
// The payload is three 32-bit numbers and a text, 14 bytes in all; the frame belongs to no item,
// so its ref is 0.
std::string end_frame(uint32_t requested, uint32_t succeeded) {
    std::string p;
    for (uint32_t v : {requested, succeeded, 200u}) {
        for (int i = 0; i < 4; i++) p += char(v >> (24 - 8 * i));
    }
    return frame(0xFF4, 0, p + "OK");
}

class BatchGetTest : public testing::ClientSuite {
protected:
    void SetUp() override {
        ClientSuite::SetUp();
        make_client(plain_options());
    }
    // Items over buffers of the given sizes, filled with '.'.
    void make_items(std::vector<std::pair<std::string, size_t>> specs) {
        buffers.clear();
        items.clear();
        keys.clear();
        iovs.assign(specs.size(), {});
        metas.assign(specs.size(), {});
        for (auto& [key, size] : specs) {
            keys.push_back(key);
            buffers.emplace_back(size, '.');
        }
        // Pointers are taken only now that keys and buffers have stopped growing, since growth
        // could move the strings. iovs and metas got their full size beforehand for the same
        // reason.
        for (size_t i = 0; i < specs.size(); i++) {
            iovs[i] = {buffers[i].data(), buffers[i].size()};
            items.push_back({keys[i], &iovs[i], buffers[i].empty() ? 0 : 1, 0, &metas[i], -1});
        }
    }
    int answer_with(const std::string& stream) {
        std::string b64;
        net::Base64Encode(stream, b64);
        EXPECT_EQ(zelsim->add_fault(FaultRule("respond").method("POST").count(1).text("body_base64", b64)), 200);
        // Cleared so that an EIO seen afterwards comes from this call.
        errno = 0;
        return client->batch_get_objects(items);
    }

    std::vector<std::string> keys, buffers;
    std::vector<iovec> iovs;
    std::vector<ObjectHeaderMeta> metas;
    std::vector<GetObjectParameters> items;
};

TEST_F(BatchGetTest, RangesOfSeveralObjects) {
    std::string data = "0123456789";
    iovec iov{data.data(), data.size()};
    ObjectUploadOptions none;
    ASSERT_EQ(client->put_object("bg/a&b", &iov, 1, none), 10);
    make_items({{"bg/a&b", 4}, {"bg/none", 3}});
    // Four bytes from offset 2 of the ten stored give 2345, while the metadata still reports the
    // full size of 10. The missing second object lowers the returned count to 1 but does not fail
    // the call.
    items[0].offset = 2;
    LogCapture log;
    EXPECT_EQ(client->batch_get_objects(items), 1);
    EXPECT_EQ(items[0].result, 4);
    EXPECT_EQ(buffers[0], "2345");
    EXPECT_EQ(std::make_tuple(metas[0].size, metas[0].type, metas[0].flags), std::make_tuple(int64_t(10), std::string("Normal"), uint8_t(63)));
    EXPECT_EQ(items[1].result, -ENOENT);
    EXPECT_EQ(log.count(ALOG_ERROR, "Object bg/none failed with status code 404"), 1u) << log.all();
    EXPECT_EQ(log.count(ALOG_ERROR, "reading object bg/none failed with result -2 msg "), 1u);
    const auto r = zelsim->requests().back();
    EXPECT_TRUE(r.target.ends_with("/?x-zel-batchGet"));
    EXPECT_EQ(*r.header("x-zel-range-behavior"), "standard");
    EXPECT_TRUE(r.header("content-md5"));

    // One item without buffer space refuses the whole call, including the valid item beside it.
    make_items({{"bg/a&b", 4}, {"bg/empty", 0}});
    const size_t before = zelsim->requests().size();
    EXPECT_EQ(client->batch_get_objects(items), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zelsim->requests().size(), before) << "refused before sending";
}

TEST_F(BatchGetTest, HandMadeStreams) {
    const std::string ok_meta = "x-zel-response-code: 200\nETag: %22abc%22\netag: lower\nx-zel-object-size: 9\n";
    // Each stream answers one item with a 4-byte buffer. A shorter data frame is a success: xy
    // gives 2 and leaves the last two dots. A longer one is skipped whole, leaving the buffer
    // untouched and the result 0.
    struct Case {
        const char* name;
        std::string stream;
        int result;
        int item_result;  // of the first item
        std::string bytes;
        const char* log;
    } cases[] = {
        {"short data frame", frame(0xFF1, 1, ok_meta) + frame(0xFF2, 1, "xy") + end_frame(1, 1), 1, 2, "xy..", nullptr},
        {"long data frame is skipped", frame(0xFF1, 1, ok_meta) + frame(0xFF2, 1, "xyzzy") + end_frame(1, 0), 0, 0,
         "....", "Skip object k data frame expected 4, got 5, result 0"},
        {"no end frame", frame(0xFF1, 1, ok_meta) + frame(0xFF2, 1, "abcd"), 0, 4, "abcd", nullptr},
        {"unknown type", frame(0xFF3, 1, "x") + end_frame(1, 1), 0, -1, "....", nullptr},
        {"wrong end count", frame(0xFF1, 1, ok_meta) + frame(0xFF2, 1, "abcd") + end_frame(1, 0), -1, 4, "abcd",
         "Mismatch between read good cnt 1 and success cnt 0"},
        {"short end frame reads as zeros", frame(0xFF4, 0, "1234567"), 0, -1, "....", nullptr},
        {"code -1", frame(0xFF1, 1, "x-zel-response-code: -1\n") + frame(0xFF2, 1, "bad") + end_frame(1, 0), 0, -5,
         "....", "Object k failed with status code -1"},
        {"code abc", frame(0xFF1, 1, "x-zel-response-code: abc\n") + end_frame(1, 0), 0, -5, "....", nullptr},
        {"no code: data is an error text", frame(0xFF1, 1, "ETag: x\n") + frame(0xFF2, 1, "oops") + end_frame(1, 0),
         0, -1, "....", "reading object k failed with result -1 msg oops"},
        {"ref id 0", frame(0xFF1, 0, ok_meta), 0, -1, "....", "broken batch get stream: ref id 0"},
        {"ref id past the items", frame(0xFF2, 2, "abcd"), 0, -1, "....", "broken batch get stream: ref id 2"},
        {"huge metadata frame", frame(0xFF1, 1, "", 16777217), 0, -1, "....",
         "broken batch get stream: metadata frame length 16777217"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_items({{"k", 4}});
        LogCapture log;
        // The return value depends on the end frame: without one it is 0 although the item was
        // read, and a success count that differs from the client's own gives -1. Neither changes
        // the item's result of 4.
        EXPECT_EQ(answer_with(c.stream), c.result);
        EXPECT_EQ(items[0].result, c.item_result);
        EXPECT_EQ(buffers[0], c.bytes);
        if (c.log) {
            EXPECT_EQ(log.count(ALOG_ERROR, c.log), 1u) << log.all();
        }
        // These broken streams return 0 rather than -1, so errno is what tells them from a stream
        // that simply delivered no object.
        if (std::string_view(c.name).starts_with("ref id") || std::string_view(c.name).starts_with("huge")) {
            EXPECT_EQ(errno, EIO);
        }
    }
    // Metadata values are unescaped; names are case-sensitive.
    make_items({{"k", 4}});
    // The lower-case etag line comes after the real one and would replace it if names were matched
    // without regard to case.
    EXPECT_EQ(answer_with(frame(0xFF1, 1, ok_meta) + frame(0xFF2, 1, "abcd") + end_frame(1, 1)), 1);
    EXPECT_EQ(metas[0].etag, "\"abc\"");
    EXPECT_EQ(metas[0].size, 9);
}

}  // namespace
}  // namespace keltan::objstore_from_keltan
