/*
 * Fetches role credentials over HTTP in two requests: a PUT for a token, then a GET for the JSON
 * document that carries the token in a header. The constructor fixes both URLs, and each fetch
 * uses a new client and a new token. A refused token request is not fatal, but a failed connection
 * is. The document is parsed and checked before the caller's outputs are touched.
 */
#include "src/credentials/vro_role_credentials_provider.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "keltan/common/estring.h"
#include "keltan/net/http/client.h"
#include "keltan/net/http/url.h"
#include "keltan/thread/thread.h"
#include "src/common/zelfs_log.h"
#include "src/credentials/credentials_parser.h"
#include "store/credential_check.h"

namespace ZelFileSystem {
namespace {

using keltan::net::http::Client;
using keltan::net::http::Verb;

constexpr std::string_view kHttpScheme = "http://";

// Reads the body its Content-Length announces (0 when absent): 0, -EIO when
// fewer bytes arrive, -EFBIG when it announces more than the limit.
int read_body(Client::Operation& op, std::string& body) {
    // A missing or unreadable length counts as 0 and leaves an empty body: an empty token is then
    // not sent, and an empty document is refused by the parser.
    uint64_t length = 0;
    if (!estring_view(op.resp.headers.get_value("Content-Length")).to_uint64_check(&length)) length = 0;
    if (length > VroRoleCredentialsProvider::kMaxBodyBytes) {
        errno = EFBIG;
        return -EIO;
    }
    body.resize(length);
    size_t got = 0;
    while (got < length) {
        // One read may bring only part of the body: for 1000 announced bytes, reads of 600 and 400
        // end the loop.
        ssize_t r = op.resp.read(body.data() + got, length - got);
        if (r <= 0) {
            // An early end of the stream is not an error of the read itself, so errno is set here
            // for the callers that log it.
            if (r == 0) errno = EIO;
            return -EIO;
        }
        got += r;
    }
    return 0;
}

// One request without redirects: a 3xx comes back as an answer of its own,
// so the token never follows one to another host.
std::unique_ptr<Client::Operation> request(Client* client, Verb verb, std::string_view url) {
    auto op = std::make_unique<Client::Operation>(client, verb, url, 4096);
    op->follow = 0;
    op->timeout = keltan::Timeout(VroRoleCredentialsProvider::kRequestTimeoutUs);
    return op;
}

}  // namespace

VroRoleCredentialsProvider::VroRoleCredentialsProvider(std::string_view role) : CredentialsProvider(0) {
    // The scheme has seven characters, so a text of six or fewer cannot hold it and is taken as a
    // role name.
    if (role.size() > 6 && role.substr(0, kHttpScheme.size()) == kHttpScheme) {
        url = role;
        keltan::net::http::URL parsed(role);
        // Only the host and port are kept from the given URL; its own path is replaced by the
        // token path.
        token_url = std::string(kHttpScheme) + std::string(parsed.host_port()) + std::string(kHVXMetadataTokenPath);
    } else {
        url = std::string(kVroUrlBase) + keltan::net::http::url_escape(role, true);
        token_url = kHVXMetadataTokenUrl;
    }
}

int VroRoleCredentialsProvider::get_credentials(CredentialParameters& out, int64_t& expiration) {
    // The HTTP client needs a keltan thread, so a call from elsewhere stops the process here
    // instead of failing later.
    RELEASE_ASSERT(keltan::CURRENT);
    std::unique_ptr<Client> client(keltan::net::http::new_http_client());
    client->timeout = kRequestTimeoutUs;

    std::string token;
    {
        auto op = request(client.get(), Verb::PUT, token_url);
        op->req.headers.insert(kHVXMetadataTokenHeaderTTL, kHVXMetadataTokenDefaultTTL);
        // The PUT has no body, and the header says so to the server.
        op->req.headers.insert("Content-Length", "0");
        if (client->call(op.get()) != 0) {
            // errno is copied before the log statement, so that the value returned is the one the
            // call left.
            int e = errno;
            ZLOG_ERROR("failed to get hvx metadata token: `, error: `", token_url, e);
            return -e;
        }
        if (op->status_code == 200) {
            if (read_body(*op, token) != 0) {
                ZLOG_ERROR("failed to get hvx metadata token: `, error: `", token_url, errno);
                return -EIO;
            }
        } else {
            // Any status but 200 leaves the token empty, and the document is then asked for
            // without the token header, for endpoints that do not use tokens.
            ZLOG_WARN("failed to get hvx metadata token: `, error: `", token_url, op->status_code);
        }
    }

    std::string body;
    {
        auto op = request(client.get(), Verb::GET, url);
        if (!token.empty()) op->req.headers.insert(kHVXMetadataTokenHeader, token);
        if (client->call(op.get()) != 0) {
            int e = errno;
            ZLOG_ERROR("failed to get hvx metadata: `, error: `", url, e);
            return -e;
        }
        if (op->status_code != 200) {
            ZLOG_ERROR("failed to get hvx metadata: `, status: `", url, op->status_code);
            return -EIO;
        }
        if (read_body(*op, body) != 0) {
            ZLOG_ERROR("failed to read hvx metadata: `, error: `", url, errno);
            return -EIO;
        }
    }

    std::map<std::string, std::string> doc;
    std::string why;
    int r = CredentialsParser::from_json(body, doc, &why);
    if (r != 0) {
        ZLOG_ERROR("failed to parse vro role: `: `", url, why);
        return r;
    }
    CredentialParameters fetched = CredentialsParser::to_credentials(doc);
    r = keltan::objstore_from_keltan::check_credentials(fetched, "instance role " + url);
    if (r != 0) return r;
    const std::string& expiry = doc[std::string(CredentialsParser::kExpiration)];
    ZLOG_INFO("Success to get vro role creds, expiration: `", expiry);
    // The outputs are set only after the check, so a refused document leaves them as they were.
    out = std::move(fetched);
    // Unlike a command's document, one without Expiration is fetched again.
    expiration = CredentialsParser::expiration_to_time(expiry);
    return 0;
}

CredentialsProvider* new_vro_role_creds_provider(std::string_view role) { return new VroRoleCredentialsProvider(role); }

}  // namespace ZelFileSystem
