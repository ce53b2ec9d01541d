#include "src/credentials/credentials_parser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keltan/common/simple_dom.h"
#include "src/common/utils.h"

namespace ZelFileSystem::CredentialsParser {

int from_json(const std::string& text, std::map<std::string, std::string>& out) {
    if (text.empty()) return -EINVAL;
    // The parser rewrites its text in place: hand it a copy the document owns.
    char* copy = static_cast<char*>(::malloc(text.size()));
    if (!copy) return -ENOMEM;
    std::memcpy(copy, text.data(), text.size());
    auto root = keltan::SimpleDOM::parse(copy, text.size(),
                                         keltan::SimpleDOM::JSON | keltan::SimpleDOM::FLAG_FREE_TEXT_IF_PARSING_FAILED |
                                             keltan::SimpleDOM::FLAG_FREE_TEXT_WITH_DOCUMENT);
    if (!root) return -EINVAL;
    auto id = root.get(kAccessKeyId);
    auto secret = root.get(kAccessKeySecret);
    if (!id || !secret) return -EINVAL;
    // A number, an array or an object is never a key: its text would be.
    auto is_string = [](const keltan::SimpleDOM::Node& member) {
        return member.type() == keltan::SimpleDOM::STRING;
    };
    auto token = root.get(kSecurityToken);
    if (!is_string(id) || !is_string(secret) || (token && !is_string(token))) return -EINVAL;
    auto member = [&](std::string_view name) {
        auto v = root.get(name).value();
        return std::string(v.data(), v.size());
    };
    out.clear();
    for (auto name : {kAccessKeyId, kAccessKeySecret, kSecurityToken, kExpiration}) {
        out[std::string(name)] = member(name);
    }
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
