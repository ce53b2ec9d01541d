/*
 * Exchanges one signed request and turns its outcome into 0 or an errno, and reads XML bodies.
 * do_http_call first refuses what cannot be sent, then loops: connection failures and 5xx answers
 * draw on a count of attempts, throttling answers on a separate budget of sleeping time. Both
 * kinds of pause are cut at the same deadline, after which no further attempt starts. Error
 * answers are parsed with get_xml_node, since throttling is recognised by the code in the body and
 * not by the status.
 */
#include "store/zel_http_call.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "keltan/thread/thread.h"
#include "src/common/fault_injector.h"
#include "src/common/zelfs_log.h"
#include "store/store_time_budget.h"

namespace keltan::objstore_from_keltan {
namespace {

using HttpOperation = keltan::net::http::Client::Operation;
using keltan::net::http::verb_text;

// In microseconds, so the first throttling pause lasts one second.
constexpr uint64_t kQpsFirstSleep = 1'000'000;
constexpr uint64_t kMaxXmlLength = 16 << 20;

// Callers can tell a missing object (ENOENT) or refused access (EACCES) from a failed exchange; a
// status not listed, such as 412, becomes EIO.
int errno_of_client_error(int status) {
    switch (status) {
        case 400:
        case 416:
            return EINVAL;
        case 401:
        case 403:
            return EACCES;
        case 404:
            return ENOENT;
        case 409:
            return EOPNOTSUPP;
        default:
            return EIO;
    }
}

// Sleeps up to `us` microseconds, no later than the deadline; whether time is left.
bool pause_within(uint64_t us, keltan::Timeout deadline) {
    pause_for(std::min(us, deadline.timeout()));
    // A pause that was cut short by the deadline also gives false, so its caller does not start
    // another attempt.
    return !deadline.expired();
}

// The state of one call's retries.
struct RetryBudget {
    // Counts retries, not sends: with 2, a request that keeps failing is sent three times. Retries
    // after throttling do not lower it.
    int attempts_left;
    uint64_t interval;
    // Microseconds of throttling sleep still allowed. It starts at no less than kQpsFirstSleep and
    // each later sleep is capped by it, so the unsigned subtraction in retry_throttled cannot
    // wrap.
    uint64_t qps_budget;
    keltan::Timeout deadline;  // of the file-system request the call serves
    uint64_t qps_sleep = kQpsFirstSleep;

    // One more attempt after a connection failure or a 5xx answer, when left.
    bool retry(const HttpOperation& op) {
        if (attempts_left <= 0) return false;
        attempts_left--;
        return pause_before_retry(interval, op, deadline);
    }
    // One more attempt after a throttling answer, while the budget lasts.
    bool retry_throttled(const HttpOperation& op) {
        if (qps_sleep == 0 || !pause_within(qps_sleep, deadline)) {
            // A throttling answer may itself be a 5xx; with the count at 0, the retry that
            // do_http_call tries next for such a status is refused too.
            attempts_left = 0;
            return false;
        }
        qps_budget -= qps_sleep;
        // Doubles until the budget caps it. With 5,000,000 the sleeps are 1,000,000, 2,000,000 and
        // 2,000,000; the budget is then 0, the next sleep becomes 0, and the following throttling
        // answer is not retried.
        qps_sleep = std::min(2 * qps_sleep, qps_budget);
        ZLOG_ERROR("Retrying zel request ` `, ` us more to retry", verb_text(op.req.verb()), op.req.target(),
                   qps_budget);
        return true;
    }
};

// Logs the service's error document; its error code.
std::string log_service_error(HttpOperation& op, std::string_view key) {
    const keltan::SimpleDOM::Node error = get_xml_node(op)["Error"];
    // Copied into a string because the parsed text is freed with its document, which does not
    // outlive this function.
    std::string code(error["Code"].value());
    ZLOG_ERROR("Operation on [`] failed! RequestId[`], ZELError: Code[`], Message[`], EC[`]", key,
               op.resp.headers.get_value("x-zel-request-id"), code, error["Message"].value(),
               error["EC"].value());
    return code;
}

}  // namespace

void pause_for(uint64_t us) {
    if (us == 0) {
        keltan::thread_yield();
    } else {
        keltan::thread_usleep(keltan::Timeout(us));
    }
}

keltan::Timeout request_deadline(const ClientOptions& options) {
    ZelFileSystem::StoreTimeBudget* budget = ZelFileSystem::StoreTimeBudget::current();
    if (!budget) return keltan::Timeout::never();
    return budget->deadline(
        ZelFileSystem::StoreTimeBudget::request_span(options.timeout, options.retry_times));
}

bool pause_before_retry(uint64_t& interval, const HttpOperation& op, keltan::Timeout deadline) {
    if (!pause_within(interval, deadline)) return false;
    // The caller's variable grows, so pauses of 100,000 are followed by 200,000 and 400,000. An
    // interval of 0 stays 0, and each retry then only yields.
    interval *= 2;
    ZLOG_ERROR("Retrying zel request ` `", verb_text(op.req.verb()), op.req.target());
    return true;
}

// The checks on key and buffer come before request_deadline, which may start the clock of the
// file-system request; a request refused by them does not start it.
int do_http_call(HttpOperation& op, const ClientOptions& options, std::string_view key) {
    int result = -1;
    ZELFS_FAULT_POINT(FI_ZelError_Call_Timeout, [&] {
        keltan::thread_usleep(keltan::Timeout(200'000));
        result = -ETIMEDOUT;
    });
    // Still -1 means that the fault point did not fire.
    if (result != -1) {
        ZLOG_ERROR("mock zel request timeout");
        errno = ETIMEDOUT;
        return result;
    }
    // The service keeps keys of at most this many bytes and answers a longer
    // one with an error that has no body: the path is too long, whatever it
    // was asked for.
    if (key.size() > kMaxKeyLength) {
        ZLOG_WARN("key of ` bytes is longer than the service keeps: [`]", key.size(), key);
        errno = ENAMETOOLONG;
        return -1;
    }
    // A request that lost its request line or a header to a full buffer.
    if (op.req.buf_size() == 0) {
        ZLOG_ERROR("request on [`] does not fit its buffer", key);
        errno = ENAMETOOLONG;
        return -1;
    }
    // The file-system request this call serves has waited all its time.
    const keltan::Timeout deadline = request_deadline(options);
    if (deadline.expired()) {
        ZLOG_DEBUG("` ` not sent: the request it serves is out of time", verb_text(op.req.verb()), op.req.target());
        errno = ETIMEDOUT;
        return -1;
    }
    // Set once, outside the loop: all attempts share this one end time instead of getting a fresh
    // one each.
    op.timeout = deadline;
    RetryBudget budget{options.retry_times, options.retry_interval,
                       std::max<uint64_t>(options.timeout, kQpsFirstSleep), deadline};
    int call_errno = errno;
    for (;;) {
        call_errno = errno;
        int c = 0;
        ZELFS_FAULT_POINT(FI_ZelError_Failed_Without_Call, [&] {
            c = -1;
            op.status_code = -1;
            call_errno = EIO;
        });
        const auto started = std::chrono::steady_clock::now();
        ZLOG_DEBUG("Sending zel request ` ` Range[`]", verb_text(op.req.verb()), op.req.target(),
                   op.req.headers.get_value("Range"));
        if (c == 0) {
            c = op.client ? op.client->call(&op) : -1;
            // Taken at once, because the logging below may change errno before the connection
            // error is reported.
            call_errno = errno;
        }
        ZLOG_DEBUG("Got zel response ` ` Range[`], code=` content_length=` latency_us=`", verb_text(op.req.verb()),
                   op.req.target(), op.req.headers.get_value("Range"), op.status_code,
                   op.resp.headers.get_value("Content-Length"),
                   std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                       .count());
        ZELFS_FAULT_POINT(FI_ZelError_Call_Failed, [&] {
            c = -1;
            op.status_code = -1;
            call_errno = EIO;
        });
        // A redirect the HTTP client would not follow comes again on a retry.
        if (c < 0 && op.status_code >= 300 && op.status_code <= 399) {
            errno = EIO;
            return -1;
        }
        if (c < 0 && budget.retry(op)) continue;
        ZELFS_FAULT_POINT(FI_ZelError_5xx, [&] { op.status_code = 503; });

        const int status = op.status_code;
        if (status == 200 || status == 204 || status == 206) return 0;
        // A 404 is an ordinary answer for a missing object, so its body is neither read nor
        // logged; -1 means there is no answer to read.
        if (status != -1 && status != 404) {
            std::string code = log_service_error(op, key);
            ZELFS_FAULT_POINT(FI_ZelError_Qps_Limited, [&] { code = "TotalQpsLimitExceeded"; });
            // A substring match, so "TotalQpsLimitExceeded" counts as well. It applies to 4xx
            // answers too, which are otherwise not retried.
            if (code.find("QpsLimitExceeded") != std::string::npos && budget.retry_throttled(op)) continue;
        }
        if (status >= 500 && status <= 599) {
            if (budget.retry(op)) continue;
            errno = EIO;
        } else if (status == -1) {
            ZLOG_ERROR("operation on [`] failed!, http connection error `", key, ERRNO(call_errno));
            // Only a time-out keeps its own errno; other connection errors become EIO.
            errno = call_errno == ETIMEDOUT ? ETIMEDOUT : EIO;
        } else if (status >= 400 && status <= 499) {
            errno = errno_of_client_error(status);
        } else {
            errno = EIO;
        }
        return -1;
    }
}

keltan::SimpleDOM::Node get_xml_node(HttpOperation& op) {
    uint64_t length = 0;
    // A missing or malformed Content-Length becomes 0 and is refused below, so a body sent without
    // a length is not parsed.
    if (!estring_view(op.resp.headers.get_value("Content-Length")).to_uint64_check(&length)) length = 0;
    if (length == 0 || length > kMaxXmlLength) {
        ZLOG_ERROR("xml length invalid `", length);
        errno = EINVAL;
        return {};
    }
    char* text = static_cast<char*>(::malloc(length + 1));
    ssize_t got = 0;
    while (static_cast<uint64_t>(got) < length) {
        const ssize_t r = op.resp.read(text + got, length - got);
        if (r <= 0) {
            // Keeps a partial count for the check and the log line: 60 of 100 bytes followed by an
            // end of stream leaves 60. If the first read fails, got takes its result instead.
            got = got ? got : r;
            break;
        }
        got += r;
    }
    if (got != static_cast<ssize_t>(length)) {
        // free and the log line may change errno, which has to reach the caller as the read left
        // it.
        const int e = errno;
        ::free(text);
        ZLOG_ERROR("body read error ` `", got, length);
        errno = e;
        return {};
    }
    // Uses the one byte allocated beyond length.
    text[length] = '\0';
    // From here the parser owns the text: the flags free it with the document or when parsing
    // fails. It must not be freed below, and it comes from malloc to match.
    keltan::SimpleDOM::Node root = keltan::SimpleDOM::parse(
        text, length,
        keltan::SimpleDOM::XML | keltan::SimpleDOM::FLAG_FREE_TEXT_WITH_DOCUMENT |
            keltan::SimpleDOM::FLAG_FREE_TEXT_IF_PARSING_FAILED);
    if (!root) {
        const int e = errno;
        ZLOG_ERROR("failed to parse resp_body");
        errno = e;
        return {};
    }
    return root;
}

}  // namespace keltan::objstore_from_keltan
