#pragma once
// The one place where a request of the zel service is exchanged: retries,
// throttling back-off and the mapping of answers onto errno; and the reading
// of what answers carry (XML bodies, dates, checksums).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "keltan/common/simple_dom.h"
#include "keltan/net/http/client.h"
#include "keltan/thread/timeout.h"
#include "store/zel_client.h"

namespace keltan::objstore_from_keltan {

// The longest object key the service keeps, in bytes.
inline constexpr size_t kMaxKeyLength = 1023;

// Room for the request line and headers of one request, on the caller's stack.
inline constexpr uint16_t kZelRequestBufferSize = 16383;
using ZelOperation = keltan::net::http::Client::OperationOnStack<kZelRequestBufferSize>;

// Sends the prepared, signed request until it succeeds or no attempt is left.
// 0 for 200, 204 and 206 (the response and its unread body are in `op`);
// else -1 with errno ENOENT, EACCES, EINVAL, EOPNOTSUPP, ETIMEDOUT or EIO,
// ENAMETOOLONG when the key is longer than kMaxKeyLength or the request did
// not fit its buffer (nothing was sent then). Within a file-system request's
// time budget every attempt and pause ends by its deadline, and nothing is
// sent once it has passed (ETIMEDOUT).
// `key` names the object in log lines.
int do_http_call(keltan::net::http::Client::Operation& op, const ClientOptions& options, std::string_view key);

// The deadline of the file-system request this call serves, started now when
// it is the request's first exchange: (retry_times + 1) time-outs after its
// start. Never outside such a request.
keltan::Timeout request_deadline(const ClientOptions& options);

// Sleeps `us` microseconds on this keltan thread; 0 only lets the others run.
void pause_for(uint64_t us);

// Before another attempt of the request: sleeps `interval` microseconds on
// this keltan thread (0 only yields; cut at `deadline`), doubles it and logs
// the retry. False, without the line, when the deadline has passed.
bool pause_before_retry(uint64_t& interval, const keltan::net::http::Client::Operation& op,
                        keltan::Timeout deadline);

// The response body parsed as XML (at most 16 MiB, by its Content-Length),
// or an empty node with errno set.
keltan::SimpleDOM::Node get_xml_node(keltan::net::http::Client::Operation& op);

// Seconds since the epoch of a "Tue, 15 Nov 1994 08:12:31 GMT" date; 0 when
// the text is not one.
time_t get_lastmodified(std::string_view text);

// Seconds since the epoch of a listing's "2024-05-01T12:00:03.000Z"; 0 when
// the text is not one.
time_t get_list_lastmodified(std::string_view text);

// 0 when `expected` is null, when the answer carries no CRC-64 (a warning) or
// when it carries that value; -1 with errno EIO on another value, or on one
// that is not wholly a decimal number.
int verify_crc64_if_needed(keltan::net::http::Client::Operation& op, std::string_view key,
                           const uint64_t* expected);

}  // namespace keltan::objstore_from_keltan
