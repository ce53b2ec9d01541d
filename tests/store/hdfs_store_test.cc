// The HDFS store: error mapping, endpoint test, permission decisions and the
// fixed slots in this process, where the SDK library is not on the loader's
// path; set-up and namespace operations over the stand-in SDK in a child
// process started with the library's directory on LD_LIBRARY_PATH.

#include "store/hdfs_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "store/hdfs_endpoint.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/support/morvasdk_child.h"

namespace ZelFileSystem {
namespace {

namespace fs = std::filesystem;

using zelfs::testing::has_text;
// The lengths matter: this value is 25 bytes and TOKEN is 24. The set-up test expects those two
// numbers in the redaction marks, so changing either string means changing the expected log text
// too.
const char SECRET[] = "s3cr3t-value-never-logged";
const char TOKEN[] = "token-value-never-logged";

// The table is plain input and expected errno, so it needs neither a store nor the SDK. 4126 is
// the odd entry: it is a non-zero code that maps to 0, and the child tests arm it to show that a
// mapped 0 does not count as success when a call has no result to give.
TEST(HdfsStoreTest, ErrorCodesMapToErrno) {
    const struct {
        int code;
        int result;
    } cases[] = {
        {0, 0},           {4126, 0},           {3001, -ENOENT},   {1007, -EIO},     {4109, -ENOTEMPTY},
        {6416, -EINVAL},  {6417, -EIO},        {-1, -EIO},        {999, -EIO},      {1000, -EINVAL},
        {1002, -EINVAL},  {1003, -ENOSPC},     {1004, -ENOMEM},   {1006, -EINVAL},  {1008, -EINVAL},
        {2001, -ECONNREFUSED}, {2002, -ETIMEDOUT}, {3003, -ENAMETOOLONG}, {3004, -EDQUOT},
        {3008, -EHOSTUNREACH}, {3009, -EFBIG}, {4001, -EOPNOTSUPP}, {4100, -EIO}, {4107, -EINVAL},
        {4108, -EACCES},  {4110, -ENOTDIR},    {4111, -EEXIST},   {4113, -EIO},     {4115, -EIO},
        {4116, -EIO},     {4118, -ETIMEDOUT},  {4119, -EISDIR},   {4122, -EAGAIN},  {4123, -EROFS},
        {4125, -EIO},     {4129, -EEXIST},     {4135, -EINVAL},   {4136, -EIO},     {4202, -ENODATA},
        {4300, -EAGAIN},  {5003, -EACCES},     {5100, -EIO},      {5205, -EACCES},  {5302, -EINVAL},
        {5403, -EINVAL},  {6403, -EACCES},     {6404, -ENOENT},   {6405, -EOPNOTSUPP}, {6409, -EEXIST},
        {6412, -EINVAL},  {6413, -EIO},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the streamed code tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(mrv_error_code_to_posix(c.code), c.result) << c.code;
}

// The endpoint must end in the suffix exactly. The bare suffix is enough, while dropping its first
// byte, adding a slash or port after it, or writing it in upper case gives false.
TEST(HdfsStoreTest, EndpointSuffixDecidesTheBackend) {
    const std::string suffix(HDFS_ENDPOINT_SUFFIX);
    const struct {
        std::string endpoint;
        bool hdfs;
    } cases[] = {
        {suffix, true},
        {"cn-east.bucket" + suffix, true},
        {suffix.substr(1), false},  // 19 bytes
        {suffix + "/", false},
        {suffix + ":8020", false},
        {".HDFS.zel-cloud.test", false},
        {"oss.zel-cloud.test", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_hdfs_endpoint(c.endpoint), c.hdfs) << c.endpoint;
}

// The two stores differ in their endpoint alone. The first ends in the HDFS suffix; the loopback
// address does not and so falls to the object store backend. The caller owns what the factory
// returns, hence the unique_ptr.
TEST(HdfsStoreTest, FactoryPicksTheBackendByEndpoint) {
    ObjStoreOptions options;
    options.bucket = "b";
    options.endpoint = "e" + std::string(HDFS_ENDPOINT_SUFFIX);
    std::unique_ptr<IObjStore> hdfs(new_obj_store("id", SECRET, options));
    EXPECT_EQ(hdfs->get_backend_type(), HDFS_BACKEND);
    options.endpoint = "127.0.0.1:1";
    std::unique_ptr<IObjStore> zel(new_obj_store("id", SECRET, options));
    EXPECT_EQ(zel->get_backend_type(), OBJ_STORE_BACKEND);
}

// In this process the library cannot be loaded: the store is built all the
// same and refuses every operation without reaching the SDK.
TEST(HdfsStoreTest, StoreWithoutLibraryAnswersEio) {
    ObjStoreOptions options;
    options.endpoint = "e" + std::string(HDFS_ENDPOINT_SUFFIX);
    options.bucket = "b";
    ZelHdfsStore store("id", SECRET, options);
    EXPECT_FALSE(store.initialised());
    EXPECT_EQ(store.get_backend_type(), HDFS_BACKEND);
    EXPECT_EQ(store.get_options()->bucket, "b");
    struct stat st {};
    std::vector<ObjDirent> entries;
    // A non-empty marker is set beforehand so that the check after list_dir can show a refused
    // listing leaves the caller's position untouched.
    std::string marker = "m";
    bool empty = false;
    EXPECT_EQ(store.stat("/a", &st, nullptr), -EIO);
    EXPECT_EQ(store.list_dir("/", entries, &marker), -EIO);
    EXPECT_EQ(marker, "m");
    EXPECT_EQ(store.check_bucket(true), -EIO);
    EXPECT_EQ(store.is_dir_empty("/", empty), -EIO);
    EXPECT_EQ(store.do_mkdir("/d", 0755), -EIO);
    EXPECT_EQ(store.delete_object("/a"), -EIO);
    EXPECT_EQ(store.rename_object("/a", "/b", false, true), -EIO);
    EXPECT_EQ(store.rename_dir("/a/", "/b/", false), -EIO);
    store.set_credentials({"id2", "secret2", ""});  // no library: nothing to rebuild with
    EXPECT_FALSE(store.initialised());

    // From here the answers are fixed ones for operations this backend does not offer. They stay
    // distinct from the -EIO above, which means an operation that exists but has no SDK behind it,
    // so callers can tell the two apart.
    IObjStore::ObjectHeaderMeta meta;
    EXPECT_EQ(store.head_object("/a", meta), -EOPNOTSUPP);
    EXPECT_EQ(store.get_object_range("/a", nullptr, 0, 0, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(store.copy_object("/a", "/b", true, false), -EOPNOTSUPP);
    EXPECT_EQ(store.delete_bucket(), -ENOSYS);
    EXPECT_EQ(store.append_object("/a", nullptr, 0, 0, nullptr, false), -EOPNOTSUPP);
    // The handle starts as null and must still be null after the refusal, so a caller has nothing
    // to finish or abort.
    void* upload = nullptr;
    EXPECT_EQ(store.init_multipart_upload("/a", &upload), -EOPNOTSUPP);
    EXPECT_EQ(upload, nullptr);
    std::vector<std::string> names;
    EXPECT_EQ(store.list_dir_descendants("/", names, [] { return true; }, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(store.delete_objects_under_dir("/", {}), -EOPNOTSUPP);
}

// Decisions rest on the stat data and the caller's uid, so a store with empty options will do. The
// caller's gid is 1001 against the file's 1000, which keeps group membership from helping. A
// refused chmod or chown answers -EPERM, the other operations -EACCES. Uid 0 passes for chmod and
// chown but is refused truncation of a file owned by 1000.
TEST(HdfsStoreTest, PermissionDecisions) {
    ObjStoreOptions options;
    ZelHdfsStore store("id", SECRET, options);
    struct stat st {};
    st.st_uid = 1000;
    st.st_gid = 1000;
    st.st_mode = S_IFREG | 0644;
    const struct {
        PermOp op;
        unsigned uid;
        int result;
    } cases[] = {
        {PERM_OP_CHMOD, 0, 0},          {PERM_OP_CHMOD, 1000, 0},          {PERM_OP_CHMOD, 1001, -EPERM},
        {PERM_OP_CHOWN, 0, 0},          {PERM_OP_CHOWN, 1000, 0},          {PERM_OP_CHOWN, 1001, -EPERM},
        {PERM_OP_TRUNCATE, 0, -EACCES}, {PERM_OP_TRUNCATE, 1000, 0},       {PERM_OP_FTRUNCATE, 1001, -EACCES},
        {PERM_OP_UTIMES, 1000, 0},      {PERM_OP_UTIMES, 1001, -EACCES},   {PERM_OP_UNLINK, 1001, -EACCES},
        {PERM_OP_UNLINK, 1000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store.check_permission(c.op, &st, c.uid, 1001), c.result) << c.op << " uid " << c.uid;
}

// ---- Over the stand-in SDK, in a child process ----

using zelfs::testing::morvasdk_live;

// The list limit of 2 is what forces paging in the namespace test: a directory of four entries
// takes two calls.
ObjStoreOptions child_options(const std::string& client_options) {
    ObjStoreOptions options;
    options.endpoint = "e" + std::string(HDFS_ENDPOINT_SUFFIX);
    options.bucket = "b";
    options.max_list_ret_count = 2;
    options.hdfs_client_options = client_options;
    return options;
}

// gtest skips DISABLED_ tests in a normal run; SetUpAppliesFilesThenPairsAndLogsNoValue starts
// this one in a child. It asserts nothing itself: the parent judges the printed lines and the log,
// so their wording is part of the test.
TEST(HdfsStoreTest, DISABLED_ChildSetUp) {
    const std::string dir = getenv("HDFS_STORE_TEST_DIR");
    const std::string data = dir + "/data";
    fs::create_directory(data);
    // Pairs before any header and under [morvasdk] apply; others do not.
    std::ofstream(dir + "/sdk.conf") << "fs.zel.local.dir = " + data + "\n"
                                        "# comment = x\n"
                                        "\t! also a comment\n"
                                        "[other]\n"
                                        "fs.zel.local.dir=/nonexistent\n"
                                        "[ morvasdk ] trailing\n"
                                        "=" << TOKEN << "\n"
                                        "[unclosed\n"
                                        "fs.zel.accessKeySecret=" << TOKEN << "\n";
    // The string's plain pair comes first but applies after the file: a
    // broken directory there would make initialisation fail.
    const std::string client = "fs.zel.local.dir=/nonexistent-first,,token=" + std::string(TOKEN) +
                               ",sdk.config.file=" + dir + "/missing.conf,noequals" + TOKEN +
                               ",sdk.config.file=" + dir + "/sdk.conf,=" + TOKEN + ",";
    {
        // Both files named in the string are handled first: the missing one is passed over and
        // sdk.conf sets the good directory. The string's own pair then replaces that with
        // /nonexistent-first, so this store reports initialised 0.
        ZelHdfsStore store("id", SECRET, child_options(client));
        printf("initialised %d uri %s\n", store.initialised(), store.root_uri().c_str());
    }
    {
        // With the file alone, the pair ahead of any header stands and the one under [other] is
        // ignored, so the directory is the real one and this store reports initialised 1.
        ZelHdfsStore store("id", SECRET, child_options("sdk.config.file=" + dir + "/sdk.conf"));
        printf("initialised %d uri %s\n", store.initialised(), store.root_uri().c_str());
    }
    // The SDK's refusal is logged with its code and words, the secret key and
    // the option values in them redacted.
    std::ofstream(dir + "/control") << "fail mrv_init 1 4108 - denied for " << SECRET << " with " << TOKEN << "\n";
    { ZelHdfsStore store("id", SECRET, child_options("fs.zel.local.dir=" + data + ",token=" + TOKEN)); }
    // The three stores sat in their own blocks and are destroyed by now, so all three counts must
    // be 0, including for the stores whose initialisation failed.
    printf("live store %ld options %ld ctx %ld\n", morvasdk_live("store"), morvasdk_live("options"), morvasdk_live("ctx"));
    fflush(stdout);
}

TEST(HdfsStoreTest, DISABLED_ChildNamespace) {
    const std::string dir = getenv("HDFS_STORE_TEST_DIR");
    const std::string data = dir + "/data";
    // The sizes tell the files apart later: f1 has 3 bytes, f2 has 4 and f3 none. The sub
    // directory sorts after them and gives the listing one entry of another type.
    fs::create_directories(data + "/d/sub");
    std::ofstream(data + "/d/f1") << "one";
    std::ofstream(data + "/d/f2") << "two!";
    std::ofstream(data + "/d/f3") << "";
    {
        // Not initialised at first: no local directory; new credentials retry.
        ObjStoreOptions options = child_options("");
        ZelHdfsStore broken("id", SECRET, options);
        EXPECT_FALSE(broken.initialised());
        struct stat st {};
        EXPECT_EQ(broken.stat("/d", &st, nullptr), -EIO);
    }
    ZelHdfsStore store("id", SECRET, child_options("fs.zel.local.dir=" + data));
    ASSERT_TRUE(store.initialised());
    EXPECT_EQ(store.check_bucket(true), 0);

    struct stat st {};
    ASSERT_EQ(store.stat("/d/f2", &st, nullptr), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
    ASSERT_EQ(store.stat("/d", &st, nullptr), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(store.stat("/missing", &st, nullptr), -ENOENT);

    // Pages of two, in name order, until the marker comes back empty.
    std::vector<ObjDirent> entries;
    // An empty marker starts the listing at the beginning. list_dir appends to entries, so the
    // pages add up: f1 and f2, then f3 and sub. The limit of 10 ends the loop should the marker
    // never come back empty.
    std::string marker;
    int pages = 0;
    do {
        ASSERT_EQ(store.list_dir("/d", entries, &marker), 0);
        ++pages;
    } while (!marker.empty() && pages < 10);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_STREQ(entries[0].name, "f1");
    EXPECT_STREQ(entries[3].name, "sub");
    EXPECT_EQ(entries[3].type, DT_DIR);
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(store.list_dir("/missing", entries, &marker), -ENOENT);

    bool empty = false;
    EXPECT_EQ(store.is_dir_empty("/d/sub", empty), 0);
    EXPECT_TRUE(empty);
    EXPECT_EQ(store.is_dir_empty("/d", empty), 0);
    EXPECT_FALSE(empty);
    // Reset to false so that the next check proves the call wrote true. A directory that does not
    // exist counts as empty and is no error.
    empty = false;
    EXPECT_EQ(store.is_dir_empty("/gone", empty), 0);
    EXPECT_TRUE(empty);

    EXPECT_EQ(store.do_mkdir("/m", S_IFDIR | S_ISVTX | 0750), 0);
    ASSERT_EQ(store.stat("/m", &st, nullptr), 0);
    EXPECT_EQ(st.st_mode & 07777, 01750u);  // the type bits dropped, the sticky bit kept

    // A replacing rename: the source takes the name, the old file is gone.
    EXPECT_EQ(store.rename_object("/d/f1", "/d/f2", false, true), 0);
    ASSERT_EQ(store.stat("/d/f2", &st, nullptr), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(store.stat("/d/f1", &st, nullptr), -ENOENT);
    // A failing replacing rename keeps the destination.
    EXPECT_EQ(store.rename_object("/d/none", "/d/f2", false, true), -ENOENT);
    ASSERT_EQ(store.stat("/d/f2", &st, nullptr), 0);
    EXPECT_EQ(st.st_size, 3);
    // Without replace the SDK's answer for an existing destination stands.
    EXPECT_EQ(store.rename_object("/d/f3", "/d/f2", false, false), -EEXIST);
    // Directory paths are given with a trailing slash here. The destination exists but is empty,
    // and with replace set it gives way to /m.
    EXPECT_EQ(store.rename_dir("/m/", "/d/sub/", true), 0);
    EXPECT_EQ(store.stat("/m", &st, nullptr), -ENOENT);
    ASSERT_EQ(store.stat("/d/sub", &st, nullptr), 0);

    EXPECT_EQ(store.delete_object("/d/f3"), 0);
    EXPECT_EQ(store.delete_object("/d/f3"), 0);  // already gone
    // /d still holds f2 and sub, so deleting it must fail rather than remove the tree.
    EXPECT_EQ(store.delete_object("/d"), -ENOTEMPTY);
    // Both must be cleared before a fresh listing: old entries would stay in the vector, and a
    // leftover marker would start the listing part-way. The loop below then checks that the
    // replacing renames left no hidden name in sight.
    entries.clear();
    marker.clear();
    ASSERT_EQ(store.list_dir("/d", entries, &marker), 0);
    for (const ObjDirent& e : entries) EXPECT_EQ(std::string(e.name).find(".zelfs_hidden_file_"), std::string::npos);

    // A code that maps to 0 without the call's result is an I/O error for
    // every operation that owes an output; a fault for 3001 stays not found.
    std::ofstream(dir + "/control") << "fail mrv_getFileStatus 1 4126 - odd\n"
                                       "fail mrv_listDir 1 4126 - odd\n"
                                       "fail mrv_getFileStatus 1 3001 - gone\n";
    // Rules for the same call are used up in order, one call each. This stat meets 4126 and gets
    // -EIO, the next meets 3001 and gets -ENOENT, and the third finds no rule left and succeeds.
    EXPECT_EQ(store.stat("/d/f2", &st, nullptr), -EIO);
    marker = "keep";
    EXPECT_EQ(store.list_dir("/d", entries, &marker), -EIO);
    EXPECT_EQ(marker, "keep");
    EXPECT_EQ(store.stat("/d/f2", &st, nullptr), -ENOENT);
    EXPECT_EQ(store.stat("/d/f2", &st, nullptr), 0);

    // Nor is it success for a replacing rename, at either of its steps
    // (moving the destination aside, then the rename itself): nothing moved.
    std::ofstream(data + "/d/r1") << "r1";
    std::ofstream(data + "/d/r2") << "r2";
    std::ofstream(dir + "/control") << "fail mrv_rename 1 4126 - odd\n"
                                       "fail mrv_rename 1 4126 /d/r1 odd\n";
    // In the first pass the move of r2 aside uses up the first rule, so r1 is never touched. In
    // the second pass that move succeeds, because the remaining rule applies to /d/r1 alone; the
    // rename of r1 then fails, and r2 must be back under its name. The contents are read from the
    // backing directory, not through the store.
    for (const char* step : {"aside", "rename"}) {
        EXPECT_EQ(store.rename_object("/d/r1", "/d/r2", false, true), -EIO) << step;
        std::ifstream dst(data + "/d/r2");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dst), {}), "r2") << step;
        EXPECT_TRUE(fs::exists(data + "/d/r1")) << step;
    }
    // Both rules are spent, so the same call now goes through, which shows the two failures left
    // nothing behind that blocks a retry.
    EXPECT_EQ(store.rename_object("/d/r1", "/d/r2", false, true), 0);
    printf("live ctx %ld options %ld status %ld list %ld\n", morvasdk_live("ctx"), morvasdk_live("options"), morvasdk_live("status"),
           morvasdk_live("list"));
    // A failed ASSERT returns from the test before this line, so its presence in the output tells
    // the parent that the body ran to its end.
    printf("child done\n");
    fflush(stdout);
}

std::string run_child(const std::string& test, const std::string& dir) {
    return zelfs::testing::run_disabled_test_in_child("HdfsStoreTest.DISABLED_" + test,
                                                      zelfs::testing::morvasdk_child_env(dir));
}

TEST(HdfsStoreTest, SetUpAppliesFilesThenPairsAndLogsNoValue) {
    TempDir dir;
    const std::string out = run_child("ChildSetUp", dir.path());
    const std::string uri = "zel://b.e" + std::string(HDFS_ENDPOINT_SUFFIX);
    // The two results differ in the digit alone, and has_text looks anywhere in the output, so
    // both lines are needed to show that one store failed and the other came up.
    EXPECT_TRUE(has_text(out, "initialised 0 uri " + uri)) << out;  // the string's pair came last
    EXPECT_TRUE(has_text(out, "initialised 1 uri " + uri)) << out;
    // The 18 bytes are the length of /nonexistent-first, which shows that the string's directory
    // was the one in force. The SDK's message repeats an option value, and the log must hide it
    // there as well.
    EXPECT_TRUE(has_text(out, "Morva SDK init failed in constructor, ec: 3001, msg: backing directory "
                              "<redacted 18 bytes> is missing\n"))
        << out;
    EXPECT_TRUE(has_text(out, "Morva SDK init failed in constructor, ec: 4108, msg: denied for "
                              "<redacted 25 bytes> with <redacted 24 bytes>\n"))
        << out;
    EXPECT_TRUE(has_text(out, "failed to open MorvaSDK config file: " + dir.path() + "/missing.conf")) << out;
    EXPECT_TRUE(has_text(out, "loading MorvaSDK config from: " + dir.path() + "/sdk.conf")) << out;
    // This pair follows the [unclosed line in the file. That it is reported as reserved, and not
    // skipped, shows that a header without its closing bracket does not end the [morvasdk]
    // section.
    EXPECT_TRUE(has_text(out, "ignored reserved MorvaSDK option fs.zel.accessKeySecret (managed internally)")) << out;
    EXPECT_TRUE(has_text(out, "applied MorvaSDK option: token = <redacted 24 bytes>")) << out;
    // Pieces are counted from 1 over the whole string, empty ones included: 2 is the gap between
    // the double commas, 5 has no equals sign, 7 has no key, and 8 is the empty end after the last
    // comma. The messages give a position and not the text, since a malformed piece may hold a
    // secret.
    EXPECT_TRUE(has_text(out, "invalid sdk option piece 2: expected key=value format")) << out;
    EXPECT_TRUE(has_text(out, "invalid sdk option piece 5: expected key=value format")) << out;
    EXPECT_TRUE(has_text(out, "invalid sdk option piece 7: expected key=value format")) << out;
    EXPECT_TRUE(has_text(out, "invalid sdk option piece 8: expected key=value format")) << out;
    EXPECT_TRUE(has_text(out, "invalid line in sdk config file: " + dir.path() + "/sdk.conf:7")) << out;
    EXPECT_FALSE(has_text(out, "/nonexistent\n")) << out;
    EXPECT_FALSE(has_text(out, SECRET)) << out;
    EXPECT_FALSE(has_text(out, TOKEN)) << out;
    EXPECT_TRUE(has_text(out, "live store 0 options 0 ctx 0")) << out;
}

TEST(HdfsStoreTest, NamespaceOperationsOverTheSdk) {
    // The one live options object belongs to the store, which is still in scope when the child
    // prints its counts; contexts, statuses and lists must all have been released by then.
    const std::string out = zelfs::testing::run_morvasdk_child("HdfsStoreTest.DISABLED_ChildNamespace",
                                                               {"child done", "live ctx 0 options 1 status 0 list 0"});
    // A failed EXPECT does not stop the child, so it could still print both lines asked for above;
    // gtest's own FAILED mark gives such a failure away.
    EXPECT_FALSE(has_text(out, "FAILED")) << out;
}

}  // namespace
}  // namespace ZelFileSystem
