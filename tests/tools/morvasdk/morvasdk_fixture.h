#pragma once
// The stand-in MorvaSDK as the program sees it: bound through MorvaSDK::load,
// one store over a fresh backing directory per test.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/mrv_sdk_loader.h"

namespace morvasdk_test {

inline const std::string ROOT_URI = "zel://bucket.example.hdfs.zel-cloud.test/prefix";

class StandInTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // Already loaded under its SONAME, the library is what the loader's
        // bare-name open finds.
        ASSERT_NE(dlopen(ZEL_BINARY_DIR "/tools/morvasdk/lib/libmorvasdk_c.so.6", RTLD_NOW | RTLD_GLOBAL), nullptr);
        ASSERT_TRUE(MorvaSDK::load());
    }

    void SetUp() override {
        char tmpl[] = "/tmp/morvasdk_XXXXXX";
        dir_ = mkdtemp(tmpl);
        store_ = make_store({{"fs.zel.local.dir", dir_}});
        ASSERT_EQ(init(store_, "alice"), 0);
    }

    void TearDown() override {
        free_store(store_);
        std::filesystem::remove_all(dir_);
    }

    static mrv_store* make_store(std::initializer_list<std::pair<std::string, std::string>> options) {
        mrv_options* o = MorvaSDK::createOptions();
        for (auto& [k, v] : options) MorvaSDK::setOption(o, k.c_str(), v.c_str());
        mrv_store* s = MorvaSDK::createStore(o, ROOT_URI.c_str());
        MorvaSDK::freeOptions(o);
        return s;
    }

    static void free_store(mrv_store* s) {
        MorvaSDK::destroyStore(s);
        MorvaSDK::freeStore(s);
    }

    static int init(mrv_store* s, const char* user) {
        return call(s, [&](mrv_ctx* c) { MorvaSDK::init(c, user); });
    }

    // One call with a context of its own; the error code, and the message in *message.
    template <typename F>
    static int call(mrv_store* s, F f, std::string* message = nullptr) {
        mrv_ctx* c = MorvaSDK::createHandleCtx1(s);
        f(c);
        const int code = MorvaSDK::getHandleCtxErrorCode(c);
        if (message) {
            const char* m = MorvaSDK::getHandleCtxErrorMsg(c);
            *message = m ? m : "";
        }
        MorvaSDK::freeHandleCtx(c);
        return code;
    }
    template <typename F>
    int call(F f, std::string* message = nullptr) {
        return call(store_, f, message);
    }

    static std::string uri(const std::string& path) { return ROOT_URI + path; }
    std::string local(const std::string& path) const { return dir_ + path; }

    // Live objects of one kind in the library.
    static int64_t live(const char* kind) {
        using Fn = int64_t (*)(const char*);
        static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "morvasdk_live_objects"));
        return fn ? fn(kind) : -1;
    }

    std::string dir_;
    mrv_store* store_ = nullptr;
};

}  // namespace morvasdk_test
