/*
 * Builds the HTTP client that requests go through and puts custom headers and a signature on them.
 * The constructor splits the endpoint into host and scheme and normalises its own copy of the
 * options, which later calls read instead of the caller's. A request then runs through
 * sign_and_call: custom headers first, then the signer, then do_http_call for the exchange and its
 * retries. The object owns both the HTTP client and the authenticator and deletes them at its end.
 */
#include "store/zel_client_impl.h"

#include <atomic>
#include <cctype>
#include <utility>

#include "keltan/net/addr.h"
#include "store/request_headers.h"
#include "store/store_time_budget.h"
#include "store/zel_http_call.h"
#include "src/common/zelfs_log.h"

namespace keltan::objstore_from_keltan {
namespace {

// Names that the signer writes itself: a configured value would break or
// replace the signature.
bool is_signature_header(std::string_view lowered_name) {
    return lowered_name == "authorization" || lowered_name == "date";
}

void warn_plain_http_once(std::string_view endpoint) {
    // One flag for the whole process: exchange lets a single caller through even when clients are
    // built on several threads at once, so a second plain endpoint is not reported.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        ZLOG_WARN("requests to endpoint ` are not encrypted: signatures and security tokens travel in the clear",
                  endpoint);
    }
}

}  // namespace

ZelClientImpl::ZelClientImpl(const ClientOptions& options, Authenticator* authenticator)
    : bucket_(options.bucket), options_(options), authenticator_(authenticator) {
    std::string_view endpoint = options.endpoint;
    if (endpoint.size() > 7 && endpoint.starts_with("https://")) {
        endpoint_host_ = endpoint.substr(8);
    } else if (endpoint.starts_with("http://")) {
        endpoint_host_ = endpoint.substr(7);
        plain_http_ = true;
        warn_plain_http_once(endpoint);
    } else {
        endpoint_host_ = endpoint;
    }

    http_client_ = keltan::net::http::new_http_client(nullptr, nullptr);
    http_client_->timeout = options.timeout;
    // Requests of the file system wait for each other's store work only as
    // long as leaves their own exchanges a try.
    ZelFileSystem::StoreTimeBudget::set_request_timing(options.timeout, options.retry_times);
    http_client_->user_agent = options.user_agent;
    // An answer is the bucket's only when it comes from the service asked,
    // and a write redirected elsewhere (or turned into a read) is not done.
    http_client_->redirects_within_origin = true;
    if (!options.http_proxy.empty()) http_client_->set_proxy(options.http_proxy);

    // Lower case must come before the filter, because is_signature_header compares with lower-case
    // names: "Date" becomes "date" and is dropped.
    auto& headers = options_.custom_headers;
    for (auto& [name, value] : headers) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::erase_if(headers, [](const auto& h) { return is_signature_header(h.first); });

    if (!options.bind_ips.empty()) set_bind_ips();
}

void ZelClientImpl::set_bind_ips() {
    std::string_view rest = options_.bind_ips;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        // After the last piece comma is npos; comma + 1 would wrap to 0 and give the same text
        // again for ever, hence the explicit empty view.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (piece.empty()) continue;
        const keltan::net::IPAddr addr(piece);
        if (addr.is_unset()) {
            ZLOG_WARN("invalid bind ip: `", piece);
            continue;
        }
        http_client_->bind_ips.push_back(addr);
    }
    // Bad pieces are skipped one by one, so a single valid address is enough to bind; the fallback
    // needs a list without one.
    if (http_client_->bind_ips.empty()) {
        ZLOG_ERROR("Invalid bind_ips: `, fallback to default mode", options_.bind_ips);
    } else {
        ZLOG_INFO("Use customized bind_ips: `", options_.bind_ips);
    }
}

ZelClientImpl::~ZelClientImpl() {
    delete http_client_;
    delete authenticator_;
}

int ZelClientImpl::sign_request(keltan::net::http::Client::Operation& op, keltan::net::http::Verb verb,
                                const ZelUrl& url, const keltan::ordered_string_kv& query, bool refresh) {
    // These go in before signing, so that the signer finds them in op.req.headers.
    for (const auto& [name, value] : options_.custom_headers) {
        if (insert_request_header(op.req.headers, name, value) < 0) return -1;
    }
    if (!authenticator_) return 0;
    Authenticator::SignParameters params;
    params.region = options_.region;
    params.endpoint = options_.endpoint;
    params.bucket = options_.bucket;
    params.object = url.key();
    params.query_params = query;
    params.verb = verb;
    params.refresh = refresh;
    return authenticator_->sign(op.req.headers, params);
}

int ZelClientImpl::sign_and_call(keltan::net::http::Client::Operation& op, keltan::net::http::Verb verb,
                                 const ZelUrl& url, const keltan::ordered_string_kv& query, bool refresh) {
    // Signs once per call: the retries inside do_http_call send the same headers again.
    if (int r = sign_request(op, verb, url, query, refresh); r < 0) return r;
    return do_http_call(op, options_, url.key());
}

void ZelClientImpl::set_credentials(CredentialParameters&& credentials) {
    // Without an authenticator requests go out unsigned, and new credentials are dropped here.
    if (authenticator_) authenticator_->set_credentials(std::move(credentials));
}

Client* new_zel_client(const ClientOptions& options, Authenticator* authenticator) {
    return new ZelClientImpl(options, authenticator);
}

}  // namespace keltan::objstore_from_keltan
