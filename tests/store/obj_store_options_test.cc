// Store options: the HDFS client option string the mount extends, and copies.

#include <gtest/gtest.h>

#include <string>

#include "store/obj_store.h"

namespace ZelFileSystem {
namespace {

// An existing setting counts only if a whole comma-separated piece begins with the exact key and
// its equals sign. So "logger.directory=x", a bare "logger.dir" and " logger.dir=/tmp" with its
// leading space all fail to match, and the new pair is still added.
TEST(ObjStoreOptionsTest, AppendHdfsClientOptionLetsTheUsersSettingWin) {
    struct Case {
        const char* what;
        std::string before;
        bool force;
        std::string after;
    };
    const std::string added = "logger.dir=/var/log/x";
    const Case cases[] = {
        {"after other settings", "a=1", false, "a=1," + added},
        {"into an empty string", "", false, added},
        {"the user's own setting wins", "logger.dir=/tmp,a=1", false, "logger.dir=/tmp,a=1"},
        {"the user's setting after an empty piece", "a=1,,logger.dir=/tmp", false, "a=1,,logger.dir=/tmp"},
        {"a longer key with the same beginning", "logger.directory=x", false, "logger.directory=x," + added},
        {"the key without a value", "a=1,logger.dir", false, "a=1,logger.dir," + added},
        {"nothing is trimmed", " logger.dir=/tmp", false, " logger.dir=/tmp," + added},
        {"forced after the user's setting", "logger.dir=/tmp", true, "logger.dir=/tmp," + added},
        {"forced into an empty string", "", true, added},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, because the append changes the string in place and would
        // carry one case into the next.
        ObjStoreOptions o;
        o.hdfs_client_options = c.before;
        // With force set, an existing setting doesn't stop the append, and it isn't replaced
        // either: "logger.dir=/tmp" stays in front and the key then appears twice.
        o.append_hdfs_client_option("logger.dir", "/var/log/x", c.force);
        EXPECT_EQ(o.hdfs_client_options, c.after) << c.what;
    }
}

TEST(ObjStoreOptionsTest, ValuesAreAppendedAsTheyAre) {
    ObjStoreOptions o;
    // Nothing is quoted or escaped, so a comma in the value reads as a separator afterwards: this
    // result splits into "k=a=b" and "c".
    o.append_hdfs_client_option("k", "a=b,c", false);
    EXPECT_EQ(o.hdfs_client_options, "k=a=b,c");
}

// A field added to the options needs a distinctive value here and a check below; one left at its
// default would pass even if the copy dropped it.
TEST(ObjStoreOptionsTest, ACopyHoldsEveryFieldOfBothParts) {
    ObjStoreOptions o;
    o.endpoint = "http://127.0.0.1:9000";
    o.bucket = "b";
    o.region = "r";
    o.max_list_ret_count = 7;
    o.timeout = 5;
    o.custom_headers = {{"x-a", "1"}, {"x-b", "2"}};
    o.bucket_prefix = "p/q";
    o.use_list_obj_v2 = false;
    o.use_auth_cache = true;
    o.enable_symlink = true;
    o.auto_create_bucket = true;
    o.agentic_bucket = "yes";
    o.hdfs_client_options = "a=1";

    const ObjStoreOptions copy(o);
    o.custom_headers[0].second = "changed";  // the copy has its own pairs
    EXPECT_EQ(copy.endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(copy.bucket, "b");
    EXPECT_EQ(copy.region, "r");
    EXPECT_EQ(copy.max_list_ret_count, 7);
    EXPECT_EQ(copy.timeout, 5u);
    // Compared after the original's first pair became "changed", so pairs shared between the two
    // objects would fail here.
    EXPECT_EQ(copy.custom_headers, (std::vector<std::pair<std::string, std::string>>{{"x-a", "1"}, {"x-b", "2"}}));
    EXPECT_EQ(copy.bucket_prefix, "p/q");
    EXPECT_FALSE(copy.use_list_obj_v2);
    EXPECT_TRUE(copy.use_auth_cache);
    EXPECT_TRUE(copy.enable_symlink);
    EXPECT_TRUE(copy.auto_create_bucket);
    EXPECT_EQ(copy.agentic_bucket, "yes");
    EXPECT_EQ(copy.hdfs_client_options, "a=1");
}

}  // namespace
}  // namespace ZelFileSystem
