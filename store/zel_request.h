#pragma once
// The frame of one request of the zel service, on the calling thread's
// stack: its URL with the query, and the HTTP exchange built from them.

#include <cerrno>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "keltan/common/ordered_span.h"
#include "store/request_headers.h"
#include "store/zel_client_impl.h"
#include "store/zel_http_call.h"
#include "store/zel_url.h"

namespace keltan::objstore_from_keltan {

class ZelRequest {
public:
    using KV = std::pair<std::string_view, std::string_view>;
    static constexpr size_t kMaxQuery = 8;

    // `query` pairs are sent as given (escaped by the caller), in key order.
    ZelRequest(ZelClientImpl* client, keltan::net::http::Verb verb, std::string_view key,
               std::initializer_list<KV> query = {})
        : ZelRequest(client, verb, key, std::span<const KV>(query.begin(), query.size())) {}
    ZelRequest(ZelClientImpl* client, keltan::net::http::Verb verb, std::string_view key, std::span<const KV> query)
        : ZelRequest(client, verb, ZelUrl(client->endpoint_host(), client->bucket(), key, client->plain_http()),
                     query) {}
    // For a URL built already.
    ZelRequest(ZelClientImpl* client, keltan::net::http::Verb verb, const ZelUrl& url,
               std::span<const KV> query = {})
        : client_(client), verb_(verb), url_(url), query_(query_storage_, kMaxQuery),
          op_(client->http_client(), verb, url_with(query)) {
        op_.follow = 8;
        op_.retry = 0;
    }
    ZelRequest(const ZelRequest&) = delete;
    ZelRequest& operator=(const ZelRequest&) = delete;
    // The request's errno outlives it: closing its connection may set another.
    ~ZelRequest() { errno_keeper_.saved = errno; }

    // Adds a request header; -1 with ENAMETOOLONG when the request is full.
    int header(std::string_view name, std::string_view value) {
        return insert_request_header(op_.req.headers, name, value);
    }
    // Custom headers, signature, exchange.
    int send(bool refresh = false) { return client_->sign_and_call(op_, verb_, url_, query_, refresh); }
    // The same in two steps, for a request sent again unchanged.
    int sign() { return client_->sign_request(op_, verb_, url_, query_, false); }
    int exchange() { return do_http_call(op_, client_->options(), url_.key()); }

    ZelOperation& op() { return op_; }
    const ZelUrl& url() const { return url_; }
    std::string_view key() const { return url_.key(); }

private:
    std::string_view url_with(std::span<const KV> query) {
        for (const KV& kv : query) query_.insert(kv);
        return url_.append_params(query_);
    }

    // Destroyed last, after the exchange, putting errno back.
    struct ErrnoKeeper {
        int saved = 0;
        ~ErrnoKeeper() { errno = saved; }
    } errno_keeper_;
    ZelClientImpl* client_;
    keltan::net::http::Verb verb_;
    ZelUrl url_;
    KV query_storage_[kMaxQuery];
    keltan::ordered_string_kv query_;
    ZelOperation op_;
};

// What a write does with its successful answer: checks the CRC-64 and takes
// the ETag; `size`, or -1 with EIO on a mismatch.
ssize_t finish_upload(ZelRequest& req, ObjectUploadOptions& options, uint64_t size);

}  // namespace keltan::objstore_from_keltan
