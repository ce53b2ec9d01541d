#include "src/credentials/credentials_parser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "keltan/common/simple_dom.h"
#include "src/common/utils.h"

namespace ZelFileSystem::CredentialsParser {

namespace {

// The start of "%Y-%m-%dT%H:%M:%SZ": a text that does not begin with a date
// and a time is no expiry at all, while one with fractional seconds or
// another zone is a date that expiration_to_time does not read (it gives 0,
// so the credentials are fetched again at every step).
bool begins_with_date(const std::string& text) {
    struct tm parts {};
    return strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts) != nullptr;
}

int refuse(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return -EINVAL;
}

}  // namespace

int from_json(const std::string& text, std::map<std::string, std::string>& out, std::string* why) {
    if (text.empty()) return refuse(why, "the document is empty");
    // The parser rewrites its text in place: hand it a copy the document owns.
    char* copy = static_cast<char*>(::malloc(text.size()));
    if (!copy) {
        if (why) *why = "out of memory";
        return -ENOMEM;
    }
    std::memcpy(copy, text.data(), text.size());
    auto root = keltan::SimpleDOM::parse(copy, text.size(),
                                         keltan::SimpleDOM::JSON | keltan::SimpleDOM::FLAG_FREE_TEXT_IF_PARSING_FAILED |
                                             keltan::SimpleDOM::FLAG_FREE_TEXT_WITH_DOCUMENT);
    if (!root) return refuse(why, "the document is not JSON");
    // A number, an array or an object is never a key: its text would be.
    for (auto name : {kAccessKeyId, kAccessKeySecret, kSecurityToken, kExpiration}) {
        auto member = root.get(name);
        const bool required = name == kAccessKeyId || name == kAccessKeySecret;
        if (!member && required) return refuse(why, std::string(name) + " is missing");
        if (member && member.type() != keltan::SimpleDOM::STRING)
            return refuse(why, std::string(name) + " is not a string");
    }
    auto member = [&](std::string_view name) {
        auto v = root.get(name).value();
        return std::string(v.data(), v.size());
    };
    const std::string expiration = member(kExpiration);
    if (!expiration.empty() && !begins_with_date(expiration))
        return refuse(why, std::string(kExpiration) + " is not a date of the form YYYY-MM-DDThh:mm:ssZ");
    out.clear();
    for (auto name : {kAccessKeyId, kAccessKeySecret, kSecurityToken}) out[std::string(name)] = member(name);
    out[std::string(kExpiration)] = expiration;
    return 0;
}

int64_t expiration_to_time(std::string_view text) { return parse_iso8601_time(text); }

keltan::objstore_from_keltan::CredentialParameters to_credentials(const std::map<std::string, std::string>& doc) {
    auto at = [&](std::string_view name) {
        auto it = doc.find(std::string(name));
        return it == doc.end() ? std::string() : it->second;
    };
    return {at(kAccessKeyId), at(kAccessKeySecret), at(kSecurityToken)};
}

}  // namespace ZelFileSystem::CredentialsParser
