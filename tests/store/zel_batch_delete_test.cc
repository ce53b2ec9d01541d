/*
 * Runs delete_objects against the emulator and checks its result, the requests sent and the
 * objects left behind. The fixture stores one-byte objects with put, counts what remains with
 * listed, and picks the batch POSTs out of the emulator's request log with delete_requests. That
 * log also holds earlier requests, so tests that count them compare with a number taken before the
 * call. Fault rules make the emulator's answers incomplete to exercise retries and errors.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "store/zel_request_helpers.h"
#include "tests/store/zel_client_call.h"

namespace keltan::objstore_from_keltan {
namespace {

using testing::LogCapture;
using zelfs::testing::FaultRule;

class BatchDeleteTest : public testing::ClientSuite {
protected:
    void SetUp() override {
        ClientSuite::SetUp();
        make_client(plain_options());
    }
    // Keys "k0000" ... in order, with texts that need escaping in a few.
    static std::vector<std::string> names(size_t n) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; i++) {
            char name[32];
            std::snprintf(name, sizeof(name), "k%04zu", i);
            out.push_back(name);
        }
        // The second and the last key get the characters to escape, so n must be at least 2.
        out[1] += "&<'\"";
        out[n - 1] += " a&b";
        return out;
    }
    // The views point into the strings of keys, which must outlive the call they are passed to.
    static std::vector<std::string_view> views(const std::vector<std::string>& keys) {
        return {keys.begin(), keys.end()};
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void put(const std::string& key) {
        std::string data = "d";
        iovec iov{data.data(), 1};
        ObjectUploadOptions none;
        ASSERT_EQ(client->put_object(key, &iov, 1, none), 1) << key;
    }
    size_t listed(std::string_view prefix) {
        struct Counter {
            size_t n = 0;
            int add(const ListObjectsCBParameters&) { return ++n, 0; }
        } counter;
        EXPECT_EQ(client->list_objects(prefix, ListObjectsDelegate::make<&Counter::add>(&counter), {}, nullptr), 0);
        return counter.n;
    }
    static std::vector<zelfs::testing::LoggedRequest> delete_requests() {
        std::vector<zelfs::testing::LoggedRequest> out;
        for (auto& r : zelsim->requests()) {
            if (r.method == "POST" && r.target.ends_with("/?delete")) out.push_back(std::move(r));
        }
        return out;
    }
};

// The stored keys sit at batch borders: 999 ends the first batch, 1000 opens the second, 2499 ends
// the third. The other keys do not exist, so the result 0 also shows that a missing key counts as
// deleted.
TEST_F(BatchDeleteTest, BatchesOfAThousandInListOrder) {
    const auto keys = names(2500);
    for (size_t i : {size_t(0), size_t(1), size_t(999), size_t(1000), size_t(2499)}) put("bd/" + keys[i]);
    ASSERT_EQ(listed("bd/"), 5u);
    const size_t before = delete_requests().size();
    ASSERT_EQ(client->delete_objects(views(keys), "bd/"), 0);
    const auto sent = delete_requests();
    ASSERT_EQ(sent.size(), before + 3);
    // Each batch's body: the fixed head and tail and one element per key.
    auto body_length = [&](size_t from, size_t n) {
        // The wrapper is 37 bytes and a plain five-character key adds 31 + 5, so the second batch
        // has 37 + 1000 * 36 = 36037 bytes.
        size_t length = std::string("<Delete><Quiet>false</Quiet></Delete>").size();
        for (size_t i = from; i < from + n; i++) {
            length += std::string("<Object><Key>bd/</Key></Object>").size() + xml_escape(keys[i]).size();
        }
        return int64_t(length);
    };
    EXPECT_EQ(sent[before].body_length, body_length(0, 1000));
    EXPECT_EQ(sent[before + 1].body_length, body_length(1000, 1000));
    EXPECT_EQ(sent[before + 2].body_length, body_length(2000, 500));
    EXPECT_TRUE(sent[before].header("content-md5"));
    EXPECT_EQ(listed("bd/"), 0u);

    EXPECT_EQ(client->delete_objects({}, "bd/"), 0);
    EXPECT_EQ(delete_requests().size(), before + 3) << "nothing to delete, nothing sent";
}

// The service refuses a whole batch whose XML holds a key it cannot parse:
// such keys go one by one, the others in one batch as before.
TEST_F(BatchDeleteTest, KeysXmlCannotHoldAreDeletedAlone) {
    // The alone field is the number of keys expected as single DELETE requests. Prefix and key are
    // judged together: the control character in the second prefix rules out both of its keys,
    // which leaves no batch to send.
    struct Case {
        std::string prefix;
        std::vector<std::string> keys;
        size_t alone;
    } cases[] = {
        {"cc/", {"a", "b\x01", "c", "d\xff"}, 2},
        {"c\x02/", {"a", "b"}, 2},
        {"cd/", {"a", "b"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        for (const auto& k : c.keys) put(c.prefix + k);
        auto deletes = [] {
            size_t n = 0;
            for (const auto& r : zelsim->requests()) n += r.method == "DELETE";
            return n;
        };
        const size_t batches = delete_requests().size(), alone = deletes();
        EXPECT_EQ(client->delete_objects(views(c.keys), c.prefix), 0);
        EXPECT_EQ(delete_requests().size(), batches + (c.alone < c.keys.size() ? 1 : 0));
        EXPECT_EQ(deletes(), alone + c.alone);
        EXPECT_EQ(listed(c.prefix), 0u);
    }
}

TEST_F(BatchDeleteTest, PartialDeletionsAreSentAgain) {
    ClientOptions o = plain_options();
    o.retry_times = 2;
    make_client(o);
    const auto keys = names(4);
    // With retry_times 2 a batch is sent at most three times. One faulty answer costs a warning
    // and the resend succeeds; three use up both retries, giving two warnings, one error and -1.
    struct Case {
        int faulty;
        int result;
        size_t warnings, errors;
    } cases[] = {{1, 0, 1, 0}, {3, -1, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faulty);
        for (const auto& k : keys) put("pd/" + k);
        ASSERT_EQ(zelsim->add_fault(FaultRule("partial_delete").count(c.faulty).number("omit", 1)), 200);
        const size_t before = delete_requests().size();
        LogCapture log;
        EXPECT_EQ(client->delete_objects(views(keys), "pd/"), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(delete_requests().size(), before + c.warnings + 1);
        // Both warnings of the second case say 4, so a retry carries the whole batch again, not
        // just the key left out.
        EXPECT_EQ(log.count(ALOG_WARN, "Partial deletion. To delete 4 deleted 3. Retrying..."), c.warnings);
        EXPECT_EQ(log.count(ALOG_ERROR, "Partial deletion"), c.errors);
        EXPECT_EQ(listed("pd/"), c.result == 0 ? 0u : 1u);
        // The fault is used up by now, so this removes any leftover object before the next case.
        ASSERT_EQ(client->delete_objects(views(keys), "pd/"), 0);
    }
}

TEST_F(BatchDeleteTest, AFailedBatchStopsTheRest) {
    ClientOptions o = plain_options();
    o.retry_times = 0;
    make_client(o);
    const auto keys = names(2500);
    // The emulator matches a batch on its first key: the second batch fails.
    ASSERT_EQ(zelsim->add_fault(FaultRule("partial_delete").key_prefix("fb/k1000").count(1)), 200);
    const size_t before = delete_requests().size();
    EXPECT_EQ(client->delete_objects(views(keys), "fb/"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(delete_requests().size(), before + 2) << "no third batch";
}

TEST_F(BatchDeleteTest, DeletedEntriesWithoutKeyDoNotCount) {
    ClientOptions o = plain_options();
    o.retry_times = 0;
    make_client(o);
    // Two Deleted elements come back for two keys, but only one names its key. Counting elements
    // would pass; counting keys gives 1 of 2, which fails at once without retries.
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("POST").count(1).text(
                  "body", "<DeleteResult><Deleted><Key>a</Key></Deleted><Deleted><Code>x</Code></Deleted></DeleteResult>")),
              200);
    std::vector<std::string_view> two = {"a", "b"};
    EXPECT_EQ(client->delete_objects(two, ""), -1);
    EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace keltan::objstore_from_keltan
