// The request signer against the bare OpenSSL digest and MAC calls that a
// signature needs, over strings to sign prepared beforehand. Each iteration
// signs two requests: a ranged GET and a part upload with a security token.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "keltan/init.h"
#include "store/zel_authenticators.h"

namespace {

using keltan::net::http::Headers;
using keltan::net::http::Verb;
using keltan::objstore_from_keltan::Authenticator;
using keltan::objstore_from_keltan::BasicAuthenticator;
using keltan::objstore_from_keltan::CredentialParameters;
using KV = std::pair<std::string_view, std::string_view>;

// Both sides use this secret: credentials() hands it to the signers, and the OpenSSL cases key
// their MACs with it, so the key length is the same in each comparison.
constexpr std::string_view kSecret = "bench-secret-0123456789abcdefghij";
constexpr std::string_view kToken =
    "CAIS8AF1q6Ft5B2yfSjIr5bbPdv23+lV3aqKVEvQgG0DaNtFu7bPqjz2IHhMeXBoBOgcsvk2m2pW6v4blqJ4T55IQ1Dza8";

// A request as constant data. The views point at string literals, and each count says how many of
// the two slots in its array are filled, since sign_once inserts only that many.
struct Request {
    Verb verb;
    std::string_view key;
    KV headers[2];
    int header_count;
    KV query[2];
    int query_count;
    bool token;
};

// The range is inclusive: 16777215 - 8388608 + 1 = 8388608 bytes, the second 8 MiB of the object.
// The query stays empty, so its count is 0.
constexpr Request kRangedGet = {Verb::GET, "data/part-00017.parquet",
                                {{"Range", "bytes=8388608-16777215"}, {"x-zel-range-behavior", "standard"}}, 2,
                                {}, 0, false};
// Changing a header or query value here calls for the same change in kV1Put and kV4Put, which
// spell this request out by hand.
constexpr Request kPartUpload = {Verb::PUT, "data/part-00017.parquet",
                                 {{"Content-Length", "8388608"}, {"content-md5", "XUFAKrxLKna5cZ2REBfFkg=="}}, 2,
                                 {{"partNumber", "17"}, {"uploadId", "0004B9894A22E5B1888A1E29F8236E2D"}}, 2, true};

// Signs one request with fresh headers over a stack buffer.
int sign_once(Authenticator& auth, const Request& r, std::string_view region) {
    // The headers are stored in this buffer, so it has to outlive them. Rebuilding both on each
    // call makes every signature start from the same headers, at the price of timing the inserts
    // too.
    char buf[2048];
    Headers headers(buf, sizeof(buf));
    headers.insert("Host", "bench-bucket.zel.example.com");
    for (int i = 0; i < r.header_count; i++) headers.insert(r.headers[i].first, r.headers[i].second);
    // Room for two parameters, matching Request::query; a request with more needs both arrays
    // enlarged.
    KV storage[2];
    keltan::ordered_string_kv query(storage, 2);
    for (int i = 0; i < r.query_count; i++) query.insert(r.query[i]);
    Authenticator::SignParameters params;
    // The region separates the two schemes measured here: the V1 case passes an empty one, the V4
    // and cached cases a named one.
    params.region = region;
    params.bucket = "bench-bucket";
    params.object = r.key;
    params.query_params = query;
    params.verb = r.verb;
    const int result = auth.sign(headers, params);
    benchmark::DoNotOptimize(buf);
    return result;
}

// Without a token the third credential is an empty string, which is how the GET signer is set up.
CredentialParameters credentials(bool token) {
    return {"bench-key-id", std::string(kSecret), token ? std::string(kToken) : std::string()};
}

// The keltan runtime that the signers run on, started once.
bool runtime_started() {
    // A function-local static runs init on the first call only and keeps its outcome, so after a
    // failure every later case that asks is skipped as well.
    static const bool started = keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}) == 0;
    return started;
}

// A ranged GET signed with a key pair and a part upload with a token.
void sign_get_and_part(benchmark::State& state, std::string_view region) {
    // On a vCPU, as in the program: the runtime's clock dates the signatures.
    if (!runtime_started()) return state.SkipWithError("keltan::init failed");
    // The token belongs to the credentials and not to the request, hence two signers. They are
    // built before the loop so that their construction is not timed.
    BasicAuthenticator get_signer(credentials(false)), put_signer(credentials(true));
    for (auto _ : state) {
        sign_once(get_signer, kRangedGet, region);
        sign_once(put_signer, kPartUpload, region);
    }
}

void BM_SignV1_keltan(benchmark::State& state) {
    sign_get_and_part(state, "");
}
BENCHMARK(BM_SignV1_keltan);

void BM_SignV4_keltan(benchmark::State& state) {
    sign_get_and_part(state, "zr-bench-1");
}
BENCHMARK(BM_SignV4_keltan);

void BM_SignCachedGet_keltan(benchmark::State& state) {
    if (!runtime_started()) return state.SkipWithError("keltan::init failed");
    // The caching signer wraps a basic one, so a miss still has a signer to compute the signature.
    std::unique_ptr<Authenticator> signer(keltan::objstore_from_keltan::new_cached_zel_authenticator(
        keltan::objstore_from_keltan::new_basic_zel_authenticator(credentials(false)), 60));
    sign_once(*signer, kRangedGet, "zr-bench-1");  // the entry every iteration then hits
    // Two signatures per iteration, as in the other cases, so the times compare directly. Key,
    // verb and region repeat those of the call before the loop.
    for (auto _ : state) {
        sign_once(*signer, kRangedGet, "zr-bench-1");
        sign_once(*signer, kRangedGet, "zr-bench-1");
    }
}
BENCHMARK(BM_SignCachedGet_keltan);

// --- The anchors: the same OpenSSL calls over prebuilt strings ---------------

const std::string kDate = "Wed, 16 Dec 2026 11:00:00 GMT";
// Built from kDate, which must stay defined above: globals in one source file are initialised in
// order of definition. The two empty lines after the verb are a missing MD5 and an empty field;
// the upload below fills the first.
const std::string kV1Get = "GET\n\n\n" + kDate + "\nx-zel-range-behavior:standard\n/bench-bucket/data/part-00017.parquet";
const std::string kV1Put = "PUT\nXUFAKrxLKna5cZ2REBfFkg==\n\n" + kDate + "\nx-zel-security-token:" +
                           std::string(kToken) +
                           "\n/bench-bucket/data/part-00017.parquet?partNumber=17&uploadId=0004B9894A22E5B1888A1E29F8236E2D";

const std::string kIso = "20261216T110000Z";
// The empty line after the path is the absent query string. The header lines are in alphabetical
// order.
const std::string kV4Get =
    "GET\n/bench-bucket/data/part-00017.parquet\n\nx-zel-content-sha256:UNSIGNED-PAYLOAD\nx-zel-date:" + kIso +
    "\nx-zel-range-behavior:standard\n\n\nUNSIGNED-PAYLOAD";
const std::string kV4Put =
    "PUT\n/bench-bucket/data/part-00017.parquet\npartNumber=17&uploadId=0004B9894A22E5B1888A1E29F8236E2D\n"
    "content-md5:XUFAKrxLKna5cZ2REBfFkg==\nx-zel-content-sha256:UNSIGNED-PAYLOAD\nx-zel-date:" +
    kIso + "\nx-zel-security-token:" + std::string(kToken) + "\n\n\nUNSIGNED-PAYLOAD";
// The string to sign with a hash's worth of hex digits, and the first key.
const std::string kV4ToSign =
    "ZEL4-HMAC-SHA256\n" + kIso + "\n20261216/zr-bench-1/zel/drovik_v4_request\n" + std::string(64, 'f');
// Joined ahead of time so that the concatenation stays out of the timed loop.
const std::string kV4FirstKey = "drovik_v4" + std::string(kSecret);

// Writes the whole digest to out, which needs 20 bytes for SHA-1 and 32 for SHA-256. The reported
// size is dropped because callers know it from the digest they chose.
void hmac(const EVP_MD* md, std::string_view key, std::string_view data, unsigned char* out) {
    unsigned int size = 0;
    HMAC(md, key.data(), key.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
}

// One SHA-256 and five HMACs per request: four derive the signing key, the last signs. The digest
// is computed for its cost only; kV4ToSign already holds 64 filler digits in its place, so the
// result is not a valid signature for the canonical string.
void v4_openssl(const std::string& canonical) {
    unsigned char digest[SHA256_DIGEST_LENGTH], key[32], sig[32];
    SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
    hmac(EVP_sha256(), kV4FirstKey, "20261216", key);
    // The key buffer is input and output at once. This works because HMAC absorbs the key before
    // it writes the result at the end.
    hmac(EVP_sha256(), {reinterpret_cast<char*>(key), 32}, "zr-bench-1", key);
    hmac(EVP_sha256(), {reinterpret_cast<char*>(key), 32}, "zel", key);
    hmac(EVP_sha256(), {reinterpret_cast<char*>(key), 32}, "drovik_v4_request", key);
    hmac(EVP_sha256(), {reinterpret_cast<char*>(key), 32}, kV4ToSign, sig);
    benchmark::DoNotOptimize(sig);
}

void BM_SignV1_openssl(benchmark::State& state) {
    // 20 bytes is the size of a SHA-1 MAC. Both calls overwrite the same buffer, as only the time
    // matters.
    unsigned char mac[20];
    for (auto _ : state) {
        hmac(EVP_sha1(), kSecret, kV1Get, mac);
        hmac(EVP_sha1(), kSecret, kV1Put, mac);
        benchmark::DoNotOptimize(mac);
    }
}
BENCHMARK(BM_SignV1_openssl);

// No derived key is kept between requests, so an iteration costs two hashes and ten HMACs, against
// two HMACs for V1.
void BM_SignV4_openssl(benchmark::State& state) {
    for (auto _ : state) {
        v4_openssl(kV4Get);
        v4_openssl(kV4Put);
    }
}
BENCHMARK(BM_SignV4_openssl);

}  // namespace
