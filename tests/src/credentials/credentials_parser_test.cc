#include "src/credentials/credentials_parser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

namespace ZelFileSystem {
namespace {

using Doc = std::map<std::string, std::string>;

TEST(CredentialsParser, ReadsTheFourMembers) {
    struct Case {
        const char* text;
        int result;
        Doc doc;
    } cases[] = {
        {R"({"AccessKeyId":"id","AccessKeySecret":"s","SecurityToken":"t","Expiration":"2026-12-15T10:00:00Z"})", 0,
         {{"AccessKeyId", "id"}, {"AccessKeySecret", "s"}, {"Expiration", "2026-12-15T10:00:00Z"},
          {"SecurityToken", "t"}}},
        {R"({"AccessKeyId":"id","AccessKeySecret":"s","Other":1})", 0,
         {{"AccessKeyId", "id"}, {"AccessKeySecret", "s"}, {"Expiration", ""}, {"SecurityToken", ""}}},
        {R"({"AccessKeyId":"","AccessKeySecret":""})", 0,
         {{"AccessKeyId", ""}, {"AccessKeySecret", ""}, {"Expiration", ""}, {"SecurityToken", ""}}},
        {R"({"AccessKeyId":"id"})", -EINVAL, {{"old", "kept"}}},
        {R"({"AccessKeySecret":"s"})", -EINVAL, {{"old", "kept"}}},
        {R"({"accesskeyid":"id","AccessKeySecret":"s"})", -EINVAL, {{"old", "kept"}}},
        {"", -EINVAL, {{"old", "kept"}}},
        {"not json", -EINVAL, {{"old", "kept"}}},
        {R"({"AccessKeyId":"id","AccessKeySecret":)", -EINVAL, {{"old", "kept"}}},
        // Values that are no JSON strings are never keys.
        {R"({"AccessKeyId":12345,"AccessKeySecret":"s"})", -EINVAL, {{"old", "kept"}}},
        {R"({"AccessKeyId":"id","AccessKeySecret":["s"]})", -EINVAL, {{"old", "kept"}}},
        {R"({"AccessKeyId":"id","AccessKeySecret":{"v":"s"}})", -EINVAL, {{"old", "kept"}}},
        {R"({"AccessKeyId":"id","AccessKeySecret":null})", -EINVAL, {{"old", "kept"}}},
        {R"({"AccessKeyId":"id","AccessKeySecret":"s","SecurityToken":true})", -EINVAL, {{"old", "kept"}}},
    };
    for (const auto& c : cases) {
        Doc out = {{"old", "kept"}};
        EXPECT_EQ(CredentialsParser::from_json(c.text, out), c.result) << c.text;
        EXPECT_EQ(out, c.doc) << c.text;
    }
}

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
