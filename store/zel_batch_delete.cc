#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "keltan/common/iovector.h"
#include "src/common/fault_injector.h"
#include "src/common/zelfs_log.h"
#include "store/zel_request.h"
#include "store/zel_request_helpers.h"

namespace keltan::objstore_from_keltan {
namespace {

constexpr uint64_t kBatch = 1000;

// The keys that the answer reports deleted.
uint64_t deleted_keys(keltan::net::http::Client::Operation& op) {
    const keltan::SimpleDOM::Node result = get_xml_node(op)["DeleteResult"];
    uint64_t n = 0;
    for (keltan::SimpleDOM::Node d = result["Deleted"]; d; d = d.next_same_key()) n += !d["Key"].is_empty();
    return n;
}

}  // namespace

int ZelClientImpl::do_delete_objects(estring_view, estring_view prefix, const std::vector<std::string_view>& keys,
                                     uint64_t start, uint64_t count) {
    std::string head = "<Delete><Quiet>false</Quiet>", list, tail = "</Delete>";
    const std::string escaped_prefix = xml_escape(prefix);
    for (uint64_t i = start; i < start + count; i++) {
        list.append("<Object><Key>").append(escaped_prefix).append(xml_escape(keys[i])).append("</Key></Object>");
    }
    iovec body[3] = {{head.data(), head.size()}, {list.data(), list.size()}, {tail.data(), tail.size()}};
    iovector_view view(body, 3);
    ZelRequest req(this, keltan::net::http::Verb::POST, "", {{ZEL_PARAM_KEY_DELETE, ""}});
    if (req.header(ZEL_HEADER_KEY_CONTENT_MD5, md5_base64(view)) < 0 ||
        req.header("Content-Length", std::to_string(view.sum())) < 0) {
        return -1;
    }
    req.op().body_writer = Delegate<ssize_t, keltan::net::http::Request*>(&view, &body_writer_cb);
    if (int r = req.sign(); r < 0) return r;
    for (int tries = options_.retry_times;; tries--) {
        if (req.exchange() < 0) return -1;
        uint64_t deleted = deleted_keys(req.op());
        ZELFS_FAULT_POINT(FI_Zel_Partial_Deletion, [&] { deleted -= 1; });
        if (deleted == count) return 0;
        if (tries <= 0) {
            ZLOG_ERROR("Partial deletion");
            errno = EIO;
            return -1;
        }
        ZLOG_WARN("Partial deletion. To delete ` deleted `. Retrying...", count, deleted);
        pause_for(options_.retry_interval);
    }
}

int ZelClientImpl::delete_objects(const std::vector<std::string_view>& keys, std::string_view prefix) {
    // A key that the batch's XML cannot hold (a control character, bytes
    // that are not UTF-8) would make the service refuse its whole batch: it
    // goes on its own, before the batches of the others.
    const bool prefix_carried = xml_can_carry(prefix);
    std::vector<std::string_view> batched;
    batched.reserve(keys.size());
    std::string single(prefix);
    for (std::string_view key : keys) {
        if (prefix_carried && xml_can_carry(key)) {
            batched.push_back(key);
            continue;
        }
        single.resize(prefix.size());
        single.append(key);
        if (int r = delete_object(single); r < 0) return r;
    }
    for (uint64_t start = 0; start < batched.size(); start += kBatch) {
        const uint64_t count = std::min<uint64_t>(kBatch, batched.size() - start);
        if (int r = do_delete_objects(bucket_, prefix, batched, start, count); r < 0) return r;
    }
    return 0;
}

}  // namespace keltan::objstore_from_keltan
