// ZelStore: copy, rename, deletion, truncation, the refusals and symbolic links.

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "tests/store/zel_store_suite.h"

namespace ZelFileSystem {
namespace {

using testing::FaultRule;
using testing::LogCapture;

// Adds nothing to its base; the type of its own lets these tests be named and instantiated over
// the layouts apart from the other suites.
class ZelStoreNamespaceTest : public testing::ZelStoreLayoutTest {};

TEST_P(ZelStoreNamespaceTest, CopyRenameDelete) {
    ZelStore* s = store();
    put(key("a"), "alpha");
    put(key("b"), "beta");

    EXPECT_EQ(on([&] { return s->copy_object("/a", "/d/c", true, false); }), 0);
    EXPECT_EQ(get(key("d/c")), "alpha");
    EXPECT_EQ(get(key("a")), "alpha");
    // Without overwrite an existing destination stays.
    EXPECT_EQ(on([&] { return s->copy_object("/a", "/b", false, false); }), -EOPNOTSUPP);
    EXPECT_EQ(get(key("b")), "beta");
    EXPECT_EQ(on([&] { return s->copy_object("/missing", "/x", true, false); }), -ENOENT);

    // Rename replaces an existing destination whatever the caller says of it.
    for (bool dst_exists : {false, true}) {
        EXPECT_EQ(on([&] { return s->rename_object("/a", "/b", true, dst_exists); }), 0) << dst_exists;
        EXPECT_EQ(get(key("b")), "alpha");
        EXPECT_EQ(get(key("a")), "<missing>");
        // The rename took a away, so it is put back for the next round and for the deletions
        // below.
        put(key("a"), "alpha");
    }
    EXPECT_EQ(on([&] { return s->rename_object("/missing", "/y", false, false); }), -ENOENT);

    // The metric keeps what earlier tests counted, so only the difference from this value means
    // anything.
    const auto deletes = zel_metric("zel_delete_object").count;
    EXPECT_EQ(on([&] { return s->delete_object("/a"); }), 0);
    EXPECT_EQ(get(key("a")), "<missing>");
    // Deleting an object that is already gone succeeds, and the request is still sent and counted,
    // hence the two deletions below.
    EXPECT_EQ(on([&] { return s->delete_object("/a"); }), 0);
    EXPECT_EQ(zel_metric("zel_delete_object").count, deletes + 2);
}

TEST_P(ZelStoreNamespaceTest, DeleteNamesUnderADirectory) {
    ZelStore* s = store();
    // da begins with the same letter but lies outside d/, so it must survive a deletion under /d.
    for (std::string k : {"d/a", "d/b/c", "d/e", "da"}) put(key(k));
    // Names are relative to the directory and may hold slashes. One without an object does not
    // make the call fail.
    const std::vector<std::string_view> names = {"a", "b/c", "missing"};
    const auto batches = zel_metric("zel_delete_objects").count;
    EXPECT_EQ(on([&] { return s->delete_objects_under_dir("/d", names); }), 0);
    EXPECT_EQ(get(key("d/a")), "<missing>");
    EXPECT_EQ(get(key("d/b/c")), "<missing>");
    EXPECT_EQ(get(key("d/e")), "x");
    EXPECT_EQ(get(key("da")), "x");
    // The three names travel in one batch request, so the count grows by 1 and not by 3.
    EXPECT_EQ(zel_metric("zel_delete_objects").count, batches + 1);
    // The batch deletion is a POST, so the fault has to match that method to hit it.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("POST").count(1).number("status", 403).text(
                  "code", "AccessDenied")),
              200);
    const std::vector<std::string_view> rest = {"e"};
    EXPECT_EQ(on([&] { return s->delete_objects_under_dir("/d/", rest); }), -EACCES);
    EXPECT_EQ(get(key("d/e")), "x");
}

TEST_P(ZelStoreNamespaceTest, TruncateOnlyToZero) {
    ZelStore* s = store();
    put(key("f"), "some bytes");
    LogCapture log;
    EXPECT_EQ(on([&] { return s->truncate_object("/f", 0); }), 0);
    EXPECT_EQ(get(key("f")), "");
    put(key("f"), "some bytes");
    // The refusal has to come before anything is written: the object still holds its bytes
    // afterwards.
    EXPECT_EQ(on([&] { return s->truncate_object("/f", 1); }), -EOPNOTSUPP);
    EXPECT_EQ(log.count(ALOG_WARN, "ZEL only supports truncate to 0, path: /f, to_size: 1"), 1u);
    EXPECT_EQ(get(key("f")), "some bytes");
    // Truncation to 0 is done by a PUT, so a refused PUT makes it fail. The -13 in the log line
    // below is -EACCES on Linux.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("PUT").count(1).number("status", 403).text(
                  "code", "AccessDenied")),
              200);
    EXPECT_EQ(on([&] { return s->truncate_object("/f", 0); }), -EACCES);
    EXPECT_EQ(log.count(ALOG_ERROR, "Failed to truncate ZEL object to 0, path: /f, ret: -13"), 1u);
}

TEST_P(ZelStoreNamespaceTest, Refusals) {
    ZelStore* s = store();
    LogCapture log;
    RawObjHandle* handle = nullptr;
    off_t start = 0, length = 0;
    short type = 0;
    long pid = 0;
    char buf[16];
    // The elements of a braced list are evaluated from left to right, so the calls run in the
    // order written.
    const int results[] = {
        on([&] { return s->rename_dir("/a", "/b", false); }),
        on([&] { return s->set_permission("/f", 0600); }),
        on([&] { return s->set_owner("/f", 1, 2, 3); }),
        on([&] { return s->open_object("/f", 0, 0644, &handle); }),
        on([&] { return s->set_lock("/f", 0, 10, 1, 2, 3); }),
        on([&] { return s->get_lock("/f", start, length, type, pid, 3); }),
        on([&] { return s->set_xattr("/f", "user.a", "v", 1, 0); }),
        on([&] { return s->get_xattr("/f", "user.a", buf, sizeof(buf)); }),
        on([&] { return s->list_xattr("/f", buf, sizeof(buf)); }),
        on([&] { return s->remove_xattr("/f", "user.a"); }),
    };
    for (int r : results) EXPECT_EQ(r, -EOPNOTSUPP);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(log.count(ALOG_ERROR, "rename_dir is not supported in ZEL mode"), 1u);
    EXPECT_EQ(log.count(ALOG_WARN, "ZEL does not support chmod. path: /f"), 1u);
    EXPECT_EQ(log.count(ALOG_WARN, "ZEL does not support chown. path: /f"), 1u);
    size_t lines = 0;
    // Counts lines at warning level or above. Three of the ten refusals log one, rename_dir, chmod
    // and chown; the other seven must stay quiet at these levels.
    for (const auto& l : log.lines()) lines += l.level >= int(ALOG_WARN);
    EXPECT_EQ(lines, 3u);
}

// Links are stored resolved from the mounted root and shown by the shortest
// path from the link's directory: a target in normal form reads back as written.
TEST_P(ZelStoreNamespaceTest, LinksMadeAndRead) {
    ZelStore* s = store();
    const std::string prefix = GetParam().prefix.empty() ? "" : GetParam().prefix + "/";
    // result is the length of the shown target, or a negative errno. For /a/l2 -> ../x the target
    // is resolved from a to x, stored as prefix + x, and shown from a again as ../x, 4 bytes. For
    // /a/b/l -> ./c/../d the stored a/b/d is shown as d, so an untidy target comes back shorter
    // than it was given.
    const struct {
        std::string path, target;
        ssize_t result;
        std::string stored, shown;
    } cases[] = {
        {"/a/l", "b", 1, "a/b", "b"},
        {"/a/l2", "../x", 4, "x", "../x"},
        {"/l", "x/y", 3, "x/y", "x/y"},
        {"/a/b/l", "./c/../d", 1, "a/b/d", "d"},
        {"/a/b/l1", "../c", 4, "a/c", "../c"},
        {"/a/l3", "b/", 2, "a/b/", "b/"},
        // A link to the mounted root is readable.
        {"/a/l4", "..", 2, ".", ".."},
        {"/a/b/l2", "../..", 5, ".", "../.."},
        {"/l2", ".", 1, ".", "."},
        // Targets that leave the root or are absolute.
        {"/l3", "../x", -EINVAL, "", ""},
        {"/a/l5", "../../x", -EINVAL, "", ""},
        {"/a/l6", "/etc/x", -EINVAL, "", ""},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the count of log lines to that case.
        LogCapture log;
        EXPECT_EQ(on([&] { return s->put_symlink(c.path, c.target); }), c.result) << c.path << " -> " << c.target;
        if (c.result < 0) {
            EXPECT_EQ(log.count(ALOG_ERROR, "invalid zel symlink target " + c.path + " -> " + c.target + "("), 1u);
            // A refused target must leave no object behind. substr(1) drops the leading slash of
            // the path to get the key.
            EXPECT_EQ(get(key(c.path.substr(1))), "<missing>");
            continue;
        }
        std::string stored;
        ASSERT_EQ(on([&] { return s->get_symlink(c.path, stored); }), 0) << c.path;
        EXPECT_EQ(stored, c.shown) << c.path;
        // The object's bytes are the stored target.
        EXPECT_EQ(get(key(c.path.substr(1))), prefix + c.stored) << c.path;
        // Creation and stat give the length of what is shown, so a
        // buffer sized from it takes the whole target.
        EXPECT_EQ(c.result, ssize_t(c.shown.size())) << c.path;
        struct stat st{};
        ASSERT_EQ(on([&] { return s->stat(c.path, &st, nullptr); }), 0);
        EXPECT_EQ(st.st_mode, S_IFLNK | 0777);
        // This has to be the exact length. For /a/l the stored a/b is 3 bytes after the prefix,
        // and adding 3 for the depth would give 6, while the shown b has 1.
        EXPECT_EQ(st.st_size, off_t(c.result)) << c.path;
    }

    // A second store on the same bucket, so /a/l is a real link there and is refused only because
    // links are off.
    ZelStore* no_links = store(false);
    std::string target;
    EXPECT_EQ(on([&] { return no_links->put_symlink("/n", "x"); }), -EOPNOTSUPP);
    EXPECT_EQ(on([&] { return no_links->get_symlink("/a/l", target); }), -EOPNOTSUPP);
    EXPECT_EQ(get(key("n")), "<missing>");
}

// Stored targets written by others are checked before they are shown.
TEST_P(ZelStoreNamespaceTest, StoredTargetsChecked) {
    ZelStore* s = store();
    const std::string prefix = GetParam().prefix.empty() ? "" : GetParam().prefix + "/";
    // The link sits at a/l, so a target in a is shown by its bare name, one elsewhere gets "../",
    // and "." for the root becomes "..". After the prefix the stored form must be normal: no empty
    // part, no "." or ".." part beside the lone ".", no leading slash.
    const struct {
        std::string stored;  // as the service keeps it
        int result;
        std::string shown;
    } cases[] = {
        {prefix + "a/b", 0, "b"},
        {prefix + "a/b/", 0, "b/"},
        {prefix + "x/y", 0, "../x/y"},
        {prefix + ".", 0, ".."},
        {prefix + "a//b", -EINVAL, ""},
        {prefix + "./a", -EINVAL, ""},
        {prefix + "a/./b", -EINVAL, ""},
        {prefix + "a/..", -EINVAL, ""},
        {prefix + "../x", -EINVAL, ""},
        {prefix + "/x", -EINVAL, ""},
    };
    for (const auto& c : cases) {
        // The seeding client writes the target as given, past the checks of put_symlink, and
        // replaces the link of the round before.
        put_link(key("a/l"), c.stored);
        LogCapture log;
        std::string shown = "unchanged";
        EXPECT_EQ(on([&] { return s->get_symlink("/a/l", shown); }), c.result) << c.stored;
        if (c.result == 0) {
            EXPECT_EQ(shown, c.shown) << c.stored;
        } else {
            EXPECT_EQ(log.count(ALOG_ERROR, "skipped invalid symlink target /a/l -> " + c.stored), 1u) << c.stored;
        }
    }
    std::string shown;
    put(key("plain"), "x");
    // An object that is not a link gives -EINVAL, as readlink does for a regular file, and a
    // missing one -ENOENT.
    EXPECT_EQ(on([&] { return s->get_symlink("/plain", shown); }), -EINVAL);
    EXPECT_EQ(on([&] { return s->get_symlink("/missing", shown); }), -ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ZelStoreNamespaceTest, testing::kLayouts, testing::layout_name);

// Not run over the layouts: these tests choose their own prefixes.
class ZelStoreTargetTest : public testing::ZelStoreSuite {};

TEST_F(ZelStoreTargetTest, TargetsOutsideThePrefix) {
    const std::string p = "p/q";
    ObjStoreOptions o = options(p, false);
    o.enable_symlink = true;
    ZelStore* s = make_store(o);
    // In order: a target outside the prefix, the prefix without its slash, the prefix with nothing
    // after it, p/qx/a that shares the letters but not the slash, and xp/q/a that holds the prefix
    // further in. A plain comparison of the leading letters would let the fourth through.
    for (const std::string& stored : {std::string("q/x"), p, p + "/", p + "x/a", "x" + p + "/a"}) {
        put_link(p + "/l", stored);
        LogCapture log;
        std::string shown;
        EXPECT_EQ(on([&] { return s->get_symlink("/l", shown); }), -EINVAL) << stored;
        EXPECT_EQ(log.count(ALOG_ERROR, "skipped invalid symlink target /l -> " + stored), 1u) << stored;
    }
}

TEST_F(ZelStoreTargetTest, TargetLengthWithThePrefix) {
    // The limit is on the stored form: prefix, slash and target may take 1023 bytes together. With
    // "ab", 2 + 1 + 1020 = 1023 fits and 1021 makes 1024, which does not. Without a prefix there
    // is no slash to count.
    const struct {
        std::string prefix;
        size_t length;
        bool valid;
    } cases[] = {
        {"", 1023, true}, {"", 1024, false}, {"ab", 1020, true}, {"ab", 1021, false},
    };
    for (const auto& c : cases) {
        ObjStoreOptions o = options(c.prefix, false);
        o.enable_symlink = true;
        ZelStore* s = make_store(o);
        // A run of one letter is in normal form, so the loose and the strict check can differ here
        // by nothing but length.
        const std::string target(c.length, 't');
        EXPECT_EQ(s->is_zel_symlink_target_valid(target, false), c.valid) << c.prefix << " " << c.length;
        EXPECT_EQ(s->is_zel_symlink_target_valid(target, true), c.valid) << c.prefix << " " << c.length;
        EXPECT_EQ(on([&] { return s->put_symlink("/l", target); }), c.valid ? ssize_t(c.length) : -ENAMETOOLONG)
            << c.prefix << " " << c.length;
    }
}

TEST_F(ZelStoreTargetTest, TargetForms) {
    ZelStore* s = make_store(options("", false));
    // The loose form turns down the empty and the absolute target. The strict one also turns down
    // empty, "." and ".." parts, which fits what get_symlink accepts from storage. Three dots are
    // an ordinary name, and a trailing slash passes both.
    const struct {
        std::string target;
        bool loose, strict;
    } cases[] = {
        {"", false, false},      {"/a", false, false},   {"a", true, true},     {"a/b/", true, true},
        {"a//b", true, false},   {"./a", true, false},   {"a/.", true, false},  {"..", true, false},
        {".", true, false},      {"a/../b", true, false}, {"a/.../b", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s->is_zel_symlink_target_valid(c.target, false), c.loose) << c.target;
        EXPECT_EQ(s->is_zel_symlink_target_valid(c.target, true), c.strict) << c.target;
    }
}

TEST_F(ZelStoreTargetTest, DeleteBucket) {
    ZelStore* s = make_store(options("", false));
    put("x");
    // The service refuses to delete a bucket that still holds x, so the object has to go first.
    EXPECT_EQ(on([&] { return s->delete_bucket(); }), -EOPNOTSUPP);  // not empty
    EXPECT_EQ(on([&] { return s->delete_object("/x"); }), 0);
    EXPECT_EQ(on([&] { return s->delete_bucket(); }), 0);
    EXPECT_EQ(on([&] { return s->check_bucket(false); }), -ENOENT);
}

}  // namespace
}  // namespace ZelFileSystem
