#pragma once
// A ZelFs over real object stores talking to the emulator: each test gets a
// bucket of its own (through the store suite), background executors with a
// store each, the request log of its bucket, and log lines captured.

#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keltan/executor.h"
#include "keltan/init.h"
#include "src/common/bg_vcpu_env.h"
#include "tests/src/fs/inode_tree_fixture.h"
#include "tests/store/zel_store_suite.h"
#include "tests/support/file_bytes.h"

namespace ZelFileSystem {
using zelfs::testing::byte_pattern;
using zelfs::testing::overlay;
}  // namespace ZelFileSystem

namespace ZelFileSystem::testing {

// One request of the test's bucket: the method and the unescaped key with
// its query (the bucket itself is the empty key).
struct BucketRequest {
    std::string method;
    std::string key;
    int status = 0;
    int64_t body_length = 0;
    std::string range;                                         // the Range header, if any
    std::string peer;                                          // the client's address and port
    std::vector<std::pair<std::string, std::string>> headers;  // as received

    // The value of the first header of that name in any case, or null.
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
        }
        return nullptr;
    }
};

class ZelsimFsTest : public ZelStoreSuite {
protected:
    void TearDown() override {
        fs_.reset();
        env_.reset();
        extra_envs_.clear();
        ZelStoreSuite::TearDown();
    }

    // A file system over `stores` stores of the test's bucket, listing pages
    // of `page_size` entries (0: the client's default); symlinks in the
    // store follow options.enable_symlink. Fs is TreeFs or a subclass.
    template <typename Fs = TreeFs>
    Fs& make_fs(const ZelFsOptions& options = {}, int stores = 2, int page_size = 0) {
        fs_.reset();
        env_.reset();
        ObjStoreOptions store_options = this->options("", true);
        store_options.enable_symlink = options.enable_symlink;
        if (page_size > 0) store_options.max_list_ret_count = page_size;
        env_ = build_env(store_options, stores);
        auto fs = std::make_unique<Fs>(options, BackgroundVCpuEnv{env_.get(), nullptr});
        Fs& out = *fs;
        fs_ = std::move(fs);
        return out;
    }

    // `stores` executors, each with a store of `store_options` (another
    // bucket, bucket creation...), for a file system the test builds and
    // drops itself; they last until the test ends.
    BackgroundVCpuEnv make_store_env(const ObjStoreOptions& store_options, int stores = 2) {
        extra_envs_.push_back(build_env(store_options, stores));
        return {extra_envs_.back().get(), nullptr};
    }

    // Requests of the test's bucket logged so far, in order.
    std::vector<BucketRequest> bucket_requests() const {
        const std::string origin = "http://" + bucket + ".zel.test/";
        std::vector<BucketRequest> out;
        for (const auto& r : zelsim->requests()) {
            if (!r.target.starts_with(origin)) continue;
            std::string key;
            const std::string_view rest = std::string_view(r.target).substr(origin.size());
            for (size_t i = 0; i < rest.size(); ++i) {
                if (rest.substr(i, 3) == "%2F") {
                    key += '/';
                    i += 2;
                } else {
                    key += rest[i];
                }
            }
            const std::string* range = r.header("Range");
            out.push_back({r.method, key, r.status, r.body_length, range ? *range : "", r.peer, r.headers});
        }
        return out;
    }
    // Requests logged after the first `from`, of one method ("" for all).
    std::vector<BucketRequest> requests_after(size_t from, std::string_view method = "") const {
        auto all = bucket_requests();
        std::vector<BucketRequest> out;
        for (size_t i = from; i < all.size(); ++i) {
            if (method.empty() || all[i].method == method) out.push_back(all[i]);
        }
        return out;
    }
    size_t request_mark() const { return bucket_requests().size(); }
    // The requests of the bucket after the first `from`, one word each: HEAD,
    // "GET a-b" (a ranged read), "PUT n" (n body bytes), INIT, "PART n",
    // "COPY n", COMPLETE, ABORT, "COPY TO key" (a whole-object copy),
    // "APPEND n@p" (n bytes at position p), or the method and key.
    std::vector<std::string> request_words(size_t from) const {
        std::vector<std::string> out;
        for (const auto& r : requests_after(from)) {
            const size_t q = r.key.find('?');
            const std::string query = q == std::string::npos ? "" : r.key.substr(q);
            const std::string* range = r.header("range");
            const bool copy = r.header("x-zel-copy-source") != nullptr;
            if (r.method == "HEAD") {
                out.push_back("HEAD");
            } else if (r.method == "GET" && range) {
                out.push_back("GET " + range->substr(range->find('=') + 1));
            } else if (r.method == "POST" && query.find("uploads") != std::string::npos) {
                out.push_back("INIT");
            } else if (r.method == "POST" && query.find("uploadId") != std::string::npos) {
                out.push_back("COMPLETE");
            } else if (r.method == "DELETE" && query.find("uploadId") != std::string::npos) {
                out.push_back("ABORT");
            } else if (r.method == "PUT" && query.find("partNumber=") != std::string::npos) {
                const size_t at = query.find("partNumber=") + 11;
                out.push_back((copy ? "COPY " : "PART ") + query.substr(at, query.find('&', at) - at));
            } else if (r.method == "PUT" && !copy && query.empty()) {
                out.push_back("PUT " + std::to_string(r.body_length));
            } else if (r.method == "PUT" && copy && query.empty()) {
                out.push_back("COPY TO " + r.key);
            } else if (r.method == "POST" && query.find("append") != std::string::npos) {
                const size_t at = query.find("position=") + 9;
                out.push_back("APPEND " + std::to_string(r.body_length) + "@" +
                              query.substr(at, query.find('&', at) - at));
            } else {
                out.push_back(r.method + " " + r.key);
            }
        }
        return out;
    }
    // Keys of the requests of one method logged after the first `from`.
    std::vector<std::string> keys_after(size_t from, std::string_view method) const {
        std::vector<std::string> keys;
        for (const auto& r : requests_after(from, method)) keys.push_back(r.key);
        return keys;
    }
    // The next request of `method` on a key beginning with `key` fails with
    // that status and error code.
    void fail_next(std::string_view method, const std::string& key, int status, const char* code) {
        ASSERT_EQ(zelsim->add_fault(FaultRule("error")
                                        .method(method)
                                        .key_prefix(key)
                                        .count(1)
                                        .number("status", status)
                                        .text("code", code)),
                  200);
    }

    // Whether the bucket holds the key.
    bool exists(const std::string& key) { return get(key) != "<missing>"; }
    // Every key of the bucket, as the store lists them below its root.
    std::vector<std::string> bucket_keys() {
        std::vector<std::string> names;
        const int r = fs_->call_store(
            [&](IObjStore* store) { return store->list_dir_descendants("/", names, nullptr, nullptr); });
        EXPECT_EQ(r, 0);
        return names;
    }
    // Deletes the key behind the file system's back.
    bool remove(const std::string& key) {
        return fs_->call_store([&](IObjStore* store) { return store->delete_object("/" + key); }) == 0;
    }

    // lookup on the file system made last, with the zeroed stat record the
    // bridge gives it.
    int lookup(uint64_t parent, std::string_view name, uint64_t* ino = nullptr, struct stat* st = nullptr) {
        uint64_t unused_ino = 0;
        struct stat unused_st {};
        if (st) *st = {};
        return fs_->lookup(parent, name, ino ? ino : &unused_ino, st ? st : &unused_st);
    }
    // The nodeid of a name that must exist.
    uint64_t nodeid(uint64_t parent, std::string_view name) {
        uint64_t ino = 0;
        EXPECT_EQ(lookup(parent, name, &ino), 0) << name;
        return ino;
    }

    // Whether any captured log line holds `text`.
    bool logged(std::string_view text) { return log.all().find(text) != std::string::npos; }

    keltan::objstore_from_keltan::testing::LogCapture log;

private:
    static std::unique_ptr<BGVCpuObjStoreEnv> build_env(const ObjStoreOptions& store_options, int stores) {
        auto env = std::make_unique<BGVCpuObjStoreEnv>();
        for (int i = 0; i < stores; ++i) {
            auto* executor = new keltan::Executor();
            ZelStore* store = nullptr;
            build_store(executor, store_options, &store);
            env->add_obj_store_env(executor, store);
        }
        return env;
    }
    // Out of line: inlined, the executor's wait trips a false
    // maybe-uninitialized warning of the optimiser.
    [[gnu::noinline]] static void build_store(keltan::Executor* executor, const ObjStoreOptions& o,
                                              ZelStore** out) {
        executor->perform(
            [&] { *out = new_zel_store(std::string(kKeyId).c_str(), std::string(kSecret).c_str(), o); });
    }

    std::unique_ptr<BGVCpuObjStoreEnv> env_;
    std::vector<std::unique_ptr<BGVCpuObjStoreEnv>> extra_envs_;
    std::unique_ptr<TreeFs> fs_;
};

// The same with the test's thread a keltan thread, as a FUSE worker is:
// readers and writers sleep there while the store executors work, and
// flushes start their part tasks from it.
class ZelsimKeltanFsTest : public ZelsimFsTest {
protected:
    void SetUp() override {
        ZelsimFsTest::SetUp();
        ASSERT_EQ(keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}), 0);
    }
    void TearDown() override {
        ZelsimFsTest::TearDown();
        keltan::fini();
    }
};

}  // namespace ZelFileSystem::testing
