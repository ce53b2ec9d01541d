/*
 * Checks the two steps from a credential document to usable values: from_json turns the text into
 * a string map, and expiration_to_time turns its date into seconds since 1970. Parsing is all or
 * nothing, so a refused document leaves the caller's map alone and gives a reason. The two steps
 * differ in strictness: a date with fractional seconds passes the first but becomes 0 in the
 * second.
 */
#include "src/credentials/credentials_parser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

namespace ZelFileSystem {
namespace {

using Doc = std::map<std::string, std::string>;

// Both key members must be present, though they may be empty. The other two come out as empty
// strings when absent, unknown members are dropped, and member names are case-sensitive.
TEST(CredentialsParser, ReadsTheFourMembers) {
    struct Case {
        const char* text;
        int result;
        // The map expected after the call: exactly four entries on success, the untouched starting
        // entry on failure.
        Doc doc;
        // Stays empty for documents that are accepted.
        std::string why = "";
    } cases[] = {
        {R"({"AccessKeyId":"id","AccessKeySecret":"s","SecurityToken":"t","Expiration":"2026-12-15T10:00:00Z"})", 0,
         {{"AccessKeyId", "id"}, {"AccessKeySecret", "s"}, {"Expiration", "2026-12-15T10:00:00Z"},
          {"SecurityToken", "t"}}},
        {R"({"AccessKeyId":"id","AccessKeySecret":"s","Other":1})", 0,
         {{"AccessKeyId", "id"}, {"AccessKeySecret", "s"}, {"Expiration", ""}, {"SecurityToken", ""}}},
        {R"({"AccessKeyId":"","AccessKeySecret":""})", 0,
         {{"AccessKeyId", ""}, {"AccessKeySecret", ""}, {"Expiration", ""}, {"SecurityToken", ""}}},
        // A date that expiration_to_time does not read is still a date.
        {R"({"AccessKeyId":"id","AccessKeySecret":"s","Expiration":"2026-12-15T10:00:00.5Z"})", 0,
         {{"AccessKeyId", "id"}, {"AccessKeySecret", "s"}, {"Expiration", "2026-12-15T10:00:00.5Z"},
          {"SecurityToken", ""}}},
        {R"({"AccessKeyId":"id"})", -EINVAL, {{"old", "kept"}}, "AccessKeySecret is missing"},
        {R"({"AccessKeySecret":"s"})", -EINVAL, {{"old", "kept"}}, "AccessKeyId is missing"},
        {R"({"accesskeyid":"id","AccessKeySecret":"s"})", -EINVAL, {{"old", "kept"}}, "AccessKeyId is missing"},
        {"", -EINVAL, {{"old", "kept"}}, "the document is empty"},
        {"not json", -EINVAL, {{"old", "kept"}}, "the document is not JSON"},
        {R"({"AccessKeyId":"id","AccessKeySecret":)", -EINVAL, {{"old", "kept"}}, "the document is not JSON"},
        // Values that are no JSON strings are never keys.
        {R"({"AccessKeyId":12345,"AccessKeySecret":"s"})", -EINVAL, {{"old", "kept"}}, "AccessKeyId is not a string"},
        {R"({"AccessKeyId":"id","AccessKeySecret":["s"]})", -EINVAL, {{"old", "kept"}},
         "AccessKeySecret is not a string"},
        {R"({"AccessKeyId":"id","AccessKeySecret":{"v":"s"}})", -EINVAL, {{"old", "kept"}},
         "AccessKeySecret is not a string"},
        {R"({"AccessKeyId":"id","AccessKeySecret":null})", -EINVAL, {{"old", "kept"}},
         "AccessKeySecret is not a string"},
        {R"({"AccessKeyId":"id","AccessKeySecret":"s","SecurityToken":true})", -EINVAL, {{"old", "kept"}},
         "SecurityToken is not a string"},
        // An expiry that is no date is refused, not taken as "unknown".
        {R"({"AccessKeyId":"id","AccessKeySecret":"s","Expiration":1797328800})", -EINVAL, {{"old", "kept"}},
         "Expiration is not a string"},
        {R"({"AccessKeyId":"id","AccessKeySecret":"s","Expiration":"tomorrow"})", -EINVAL, {{"old", "kept"}},
         "Expiration is not a date of the form YYYY-MM-DDThh:mm:ssZ"},
        {R"({"AccessKeyId":"id","AccessKeySecret":"s","Expiration":"2026-12-15"})", -EINVAL, {{"old", "kept"}},
         "Expiration is not a date of the form YYYY-MM-DDThh:mm:ssZ"},
    };
    for (const auto& c : cases) {
        // Starts with an entry that no document contains, which shows both that success replaces
        // the whole map and that failure changes nothing.
        Doc out = {{"old", "kept"}};
        std::string why;
        EXPECT_EQ(CredentialsParser::from_json(c.text, out, &why), c.result) << c.text;
        EXPECT_EQ(out, c.doc) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

// A result of 0 stands for any text that cannot be read, and is also the true value of
// 1970-01-01T00:00:00Z. The closing Z is required, but what follows it is ignored.
TEST(CredentialsParser, ReadsExpirationAsUtc) {
    struct Case {
        const char* text;
        int64_t time;
    } cases[] = {
        {"2026-12-15T10:00:00Z", 1797328800},
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-15T10:00:00Zignored", 1797328800},
        {"2026-12-15T10:00:00.5Z", 0},  // fractional seconds are not read
        {"2026-12-15T10:00:00", 0},
        {"", 0},
        {"tomorrow at ten o'clock", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CredentialsParser::expiration_to_time(c.text), c.time) << c.text;
}

}  // namespace
}  // namespace ZelFileSystem
