#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/common/ascii_case.h"
#include "keltan/net/http/client_impl.h"
#include "keltan/net/http/client_support.h"

namespace keltan::net::http {
namespace {

bool is_absolute(std::string_view location) {
    return location.starts_with("http://") || location.starts_with("https://");
}

// Headers that prove who the caller is to one origin; another origin must
// never see them.
bool is_credential(std::string_view name) {
    return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") ||
           iequals(name, "Cookie") || (name.size() >= 6 && iequals(name.substr(0, 6), "x-zel-"));
}

bool same_origin(const Request& req, const URL& to) {
    return to.secure() == req.secure() && to.port() == req.port() && iequals(to.host(), host_of(req));
}

// Rebuilds the request for another origin, keeping every header except its
// Host and the credentials.
int redirect_to_other_origin(Request& req, Verb verb, std::string_view location, bool enable_proxy) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto [name, value] : req.headers) {
        if (!is_credential(name) && !iequals(name, "Host")) kept.emplace_back(name, value);
    }
    if (req.reset(verb, location, enable_proxy) < 0) return -1;
    for (const auto& [name, value] : kept) {
        if (req.headers.insert(name, value, 1) < 0) return -1;
    }
    return 0;
}

// The host and port a location sends the request to, and whether that is
// the request's own origin.
bool within_origin(const Request& req, std::string_view location, std::string* target) {
    if (!is_absolute(location)) {
        *target = req.headers.get_value("Host");
        return true;
    }
    URL to(location);
    *target = to.host_port();
    return same_origin(req, to);
}

}  // namespace

int ClientImpl::rewrite_for_location(Operation* op, Verb verb, std::string_view location) {
    Request& req = op->req;
    if (!is_absolute(location)) return req.redirect(verb, location, op->enable_proxy);
    URL to(location);
    if (req.secure() && !to.secure()) LOG_ERROR_RETURN(EPERM, -1, "redirect from https to http refused");
    if (same_origin(req, to)) return req.redirect(verb, location, op->enable_proxy);
    if (redirect_to_other_origin(req, verb, location, op->enable_proxy) < 0) return -1;
    add_proxy_auth(op);
    return 0;
}

ClientImpl::Roundtrip ClientImpl::follow_redirect(Operation* op) {
    Response& resp = op->resp;
    if (resp.body_size() != 0) resp.skip_remain();
    // A copy: the response lies in the request's free space, which the
    // rewritten request may take.
    std::string location(resp.headers.get_value("Location"));
    if (location.empty()) LOG_ERROR_RETURN(EINVAL, kFailed, "redirect but has no field location");
    LOG_DEBUG("Redirect to ", location);
    Verb verb = op->req.verb();
    if (redirects_within_origin) {
        std::string target;
        const bool read = verb == Verb::GET || verb == Verb::HEAD;
        if (!within_origin(op->req, location, &target) || !read) {
            LOG_ERROR_RETURN(EIO, kFailed, "redirect ", op->status_code, " of ", verb_text(verb), " to host ", target,
                             " refused: only a GET or HEAD follows a redirect, to its own origin");
        }
    }
    switch (op->status_code) {
        case 303:
            verb = Verb::GET;
            break;
        case 300:
        case 301:
        case 302:
        case 307:
        case 308:
            break;
        default:
            LOG_ERROR_RETURN(EINVAL, kFailed, "invalid 3xx status code: ", op->status_code);
    }
    if (rewrite_for_location(op, verb, location) < 0) LOG_ERRNO_RETURN(0, kFailed, "redirect failed");
    return kRedirected;
}

}  // namespace keltan::net::http
