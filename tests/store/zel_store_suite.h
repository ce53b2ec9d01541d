#pragma once
// Stores over the emulator, built and called on a plain keltan::Executor as
// the mount does: each test gets a bucket of its own, a seeding client that
// writes objects behind the store's back, and the zel metrics counted.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "keltan/executor.h"
#include "metrics/metrics_collector.h"
#include "src/common/fault_injector.h"
#include "store/zel_authenticators.h"
#include "store/zel_store.h"
#include "tests/store/zel_client_call.h"
#include "tests/store/zelsim_suite.h"
#include "tests/support/zelsim_client_options.h"

namespace ZelFileSystem::testing {

using keltan::objstore_from_keltan::testing::kKeyId;
using keltan::objstore_from_keltan::testing::kSecret;
using keltan::objstore_from_keltan::testing::LogCapture;
using zelfs::testing::FaultRule;

// One way of mounting: listing version and bucket prefix.
struct Layout {
    bool v2;
    std::string prefix;
};
inline void PrintTo(const Layout& l, std::ostream* os) {
    *os << (l.v2 ? "listing v2" : "listing v1") << ", prefix \"" << l.prefix << "\"";
}
inline std::string layout_name(const ::testing::TestParamInfo<Layout>& info) {
    return std::string(info.param.v2 ? "V2" : "V1") + (info.param.prefix.empty() ? "NoPrefix" : "Prefix");
}
inline const auto kLayouts = ::testing::Values(Layout{false, ""}, Layout{true, ""}, Layout{false, "p/q"},
                                               Layout{true, "p/q"});

class ZelStoreSuite : public keltan::objstore_from_keltan::testing::ZelsimSuite {
public:
    static void SetUpTestSuite() {
        ZelsimSuite::SetUpTestSuite();
        Metric::g_enabled_metrics_mask |= 1u << uint32_t(Metric::MetricsType::zel);
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(zelsim->started());
        executor_ = std::make_unique<keltan::Executor>();
        static std::atomic<int> buckets{0};
        bucket = "store-" + std::to_string(buckets++);
        seed_ = on([&] {
            return keltan::objstore_from_keltan::new_zel_client(
                options("", false), keltan::objstore_from_keltan::new_basic_zel_authenticator(
                                        keltan::objstore_from_keltan::testing::key_pair()));
        });
        ASSERT_EQ(on([&] { return seed_->put_bucket(""); }), 0);
    }
    void TearDown() override {
        on([&] {
            for (ZelStore* s : stores_) delete s;
            delete seed_;
            return 0;
        });
        stores_.clear();
        executor_.reset();
        zelsim->clear_faults();
        g_fault_injector.reset();
    }

    // Runs f() on the executor's vCPU and returns its result.
    template <typename F>
    std::invoke_result_t<F&> on(F&& f) {
        return executor_->perform(f);
    }

    // Options of the test's bucket through the emulator's proxy.
    ObjStoreOptions options(std::string prefix, bool v2) const {
        ObjStoreOptions o;
        zelfs::testing::aim_at_zelsim(o, *zelsim, bucket);
        o.bucket_prefix = std::move(prefix);
        o.use_list_obj_v2 = v2;
        return o;
    }
    // A store built on the executor, deleted there after the test.
    ZelStore* make_store(const ObjStoreOptions& o) {
        ZelStore* s = on([&] { return new_zel_store(std::string(kKeyId).c_str(), std::string(kSecret).c_str(), o); });
        stores_.push_back(s);
        return s;
    }

    // Objects written behind the store's back, by key.
    void put(const std::string& key, const std::string& data = "x") {
        iovec iov{const_cast<char*>(data.data()), data.size()};
        keltan::objstore_from_keltan::ObjectUploadOptions none;
        ASSERT_EQ(on([&] { return seed_->put_object(key, &iov, 1, none); }), ssize_t(data.size())) << key;
    }
    void put_link(const std::string& key, const std::string& stored_target) {
        ASSERT_EQ(on([&] { return seed_->put_symlink(key, stored_target); }), 0) << key;
    }
    // The object's bytes, or "<missing>".
    std::string get(const std::string& key) {
        keltan::objstore_from_keltan::ObjectMeta meta;
        if (on([&] { return seed_->get_object_meta(key, meta); }) < 0) return "<missing>";
        std::string data(meta.size, '\0');
        iovec iov{data.data(), data.size()};
        if (on([&] { return seed_->get_object_range(key, &iov, 1, 0, nullptr); }) != ssize_t(data.size())) {
            return "<unreadable>";
        }
        return data;
    }

    // What the zel nodes of that name have counted so far, on every thread.
    static Metric::MetricsVal zel_metric(std::string_view name) {
        auto collector = Metric::MetricsCollector::instance();
        collector->snapshot();
        Metric::MetricsMap all;
        collector->get_history_and_elapsed_sec(600, all);
        auto it = all.find(name);
        return it == all.end() ? Metric::MetricsVal{} : it->second;
    }

    // Arms a program fault point; the injector goes after the test.
    static void arm(FaultInjectionId id, uint32_t runs = 1) {
        if (!g_fault_injector) g_fault_injector = std::make_unique<FaultInjector>();
        g_fault_injector->arm(id, {runs, 0});
    }

    std::string bucket;

private:
    std::unique_ptr<keltan::Executor> executor_;
    keltan::objstore_from_keltan::Client* seed_ = nullptr;
    std::vector<ZelStore*> stores_;
};

// The suite over every layout.
class ZelStoreLayoutTest : public ZelStoreSuite, public ::testing::WithParamInterface<Layout> {
protected:
    // A store of the test's layout.
    ZelStore* store(bool enable_symlink = true) {
        ObjStoreOptions o = options(GetParam().prefix, GetParam().v2);
        o.enable_symlink = enable_symlink;
        return make_store(o);
    }
    // The object key of a root-relative name in the test's layout.
    std::string key(const std::string& rel) const {
        return GetParam().prefix.empty() ? rel : GetParam().prefix + "/" + rel;
    }
};

}  // namespace ZelFileSystem::testing
