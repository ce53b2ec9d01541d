// The option registry against the option table: every registered name is a
// flag of the flag library with the listed type and default, in its category,
// with its marks, and in the listed order.

#include "options/options_registry.h"

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options/zelfs_flags.h"

namespace {

using Cat = OptionsRegistry::OptionCategory;
// Compares the option registry with a table written out by hand and with the flags the library
// knows. The values are bits, so 3 is hidden and experimental together, and the tests pick out
// each mark with "&". The first test walks the table and the registry side by side; the others
// check that no flag is left out, what stays visible, and the category names and sensitive
// options. They only read the registry and the flag information, so they can run in any order.
enum Marks : unsigned { kShown = 0, kHidden = 1, kExperimental = 2, kHiddenExperimental = 3 };

// The expected state of one option. Type and default are kept as text because the flag library
// reports them as text.
struct TableRow {
    const char* name;
    const char* type;
    const char* default_value;
    Cat category;
    // Held as unsigned and not as Marks because it is used as a set of bits.
    unsigned marks;
};

// Order matters within a category but not between categories. temp_dir stands after the client
// options here, yet it is checked as the file system option that follows hdfs_set_owner_on_create.
// A new option, or a changed default, type or mark, needs its row changed as well, at the place
// where its category lists it.
const TableRow kTable[] = {
    {"d", "bool", "false", Cat::GeneralOptions, kShown},
    {"f", "bool", "false", Cat::GeneralOptions, kShown},
    {"nonempty", "bool", "false", Cat::GeneralOptions, kHidden},
    {"total_mem_limit", "string", "0", Cat::GeneralOptions, kShown},
    {"total_rw_mem_ratio", "double", "0.6", Cat::GeneralOptions, kHiddenExperimental},
    {"ro", "bool", "false", Cat::FileSystemOptions, kShown},
    {"uid", "uint64", "0", Cat::FileSystemOptions, kShown},
    {"gid", "uint64", "0", Cat::FileSystemOptions, kShown},
    {"dir_mode", "string", "0755", Cat::FileSystemOptions, kShown},
    {"file_mode", "string", "0644", Cat::FileSystemOptions, kShown},
    {"fuse_threads", "int32", "128", Cat::FileSystemOptions, kExperimental},
    {"readdirplus", "bool", "true", Cat::FileSystemOptions, kShown},
    {"ignore_fsync", "bool", "true", Cat::FileSystemOptions, kShown},
    {"allow_mark_dir_stale_recursively", "bool", "false", Cat::FileSystemOptions, kHiddenExperimental},
    {"allow_rename_dir", "bool", "true", Cat::FileSystemOptions, kHiddenExperimental},
    {"rename_dir_limit", "uint64", "2000000", Cat::FileSystemOptions, kShown},
    {"allow_other", "bool", "true", Cat::FileSystemOptions, kShown},
    {"default_permissions", "bool", "true", Cat::FileSystemOptions, kShown},
    {"seq_read_detect_count", "int32", "3", Cat::FileSystemOptions, kExperimental},
    {"enable_symlink", "bool", "false", Cat::FileSystemOptions, kShown},
    {"enable_xattr", "bool", "true", Cat::FileSystemOptions, kShown},
    {"hdfs_set_owner_on_create", "bool", "false", Cat::FileSystemOptions, kShown},
    {"zel_endpoint", "string", "", Cat::ZelBucketOptions, kShown},
    {"zel_bucket", "string", "", Cat::ZelBucketOptions, kShown},
    {"zel_bucket_prefix", "string", "", Cat::ZelBucketOptions, kShown},
    {"zel_region", "string", "", Cat::ZelBucketOptions, kShown},
    {"auto_create_bucket", "bool", "false", Cat::ZelBucketOptions, kShown},
    {"agentic_bucket", "string", "", Cat::ZelBucketOptions, kShown},
    {"zel_access_key_id", "string", "", Cat::ZelCredentialsOptions, kShown},
    {"zel_access_key_secret", "string", "", Cat::ZelCredentialsOptions, kShown},
    {"vro_role", "string", "", Cat::ZelCredentialsOptions, kShown},
    {"credential_process", "string", "", Cat::ZelCredentialsOptions, kShown},
    {"credential_refresh_interval", "uint64", "0", Cat::ZelCredentialsOptions, kShown},
    {"attr_timeout", "uint64", "60", Cat::CachingOptions, kShown},
    {"negative_timeout", "uint64", "0", Cat::CachingOptions, kShown},
    {"fuse_attr_timeout", "int64", "-1", Cat::CachingOptions, kExperimental},
    {"fuse_entry_timeout", "int64", "-1", Cat::CachingOptions, kExperimental},
    {"kernel_readdir_cache_timeout", "int64", "0", Cat::CachingOptions, kShown},
    {"close_to_open", "bool", "false", Cat::CachingOptions, kShown},
    {"inode_cache_eviction_threshold", "uint64", "0", Cat::CachingOptions, kExperimental},
    {"inode_cache_eviction_interval_ms", "uint64", "30000", Cat::CachingOptions, kExperimental},
    {"max_inode_cache_count", "uint64", "0", Cat::CachingOptions, kHiddenExperimental},
    {"inode_number_table_size", "uint64", "2000000", Cat::CachingOptions, kShown},
    {"zel_negative_cache_timeout", "uint64", "0", Cat::CachingOptions, kShown},
    {"zel_negative_cache_size", "uint64", "10000", Cat::CachingOptions, kShown},
    {"cache_type", "string", "standard", Cat::CachingOptions, kHiddenExperimental},
    {"memory_data_cache_size", "string", "0", Cat::CachingOptions, kShown},
    {"share_fd_read_buffer", "bool", "true", Cat::CachingOptions, kHiddenExperimental},
    {"disk_data_cache_dir", "string", "", Cat::CachingOptions, kShown},
    {"disk_data_cache_size", "string", "0", Cat::CachingOptions, kShown},
    {"disk_data_cache_io_engine", "string", "psync", Cat::CachingOptions, kShown},
    {"libaio_vcpu_count", "int32", "4", Cat::CachingOptions, kHiddenExperimental},
    {"disk_available_space", "string", "1G", Cat::CachingOptions, kHiddenExperimental},
    {"upload_buffer_size", "string", "8388608", Cat::ZelClientOptions, kShown},
    {"upload_concurrency", "int32", "64", Cat::ZelClientOptions, kShown},
    {"upload_copy_concurrency", "int32", "64", Cat::ZelClientOptions, kShown},
    {"prefetch_concurrency", "int32", "256", Cat::ZelClientOptions, kShown},
    {"prefetch_concurrency_per_file", "int32", "64", Cat::ZelClientOptions, kShown},
    {"prefetch_chunk_size", "string", "8388608", Cat::ZelClientOptions, kShown},
    {"prefetch_chunks", "int32", "0", Cat::ZelClientOptions, kShown},
    {"min_reserved_buffer_size_per_file", "uint64", "1048576", Cat::ZelClientOptions, kExperimental},
    {"enable_appendable_object", "bool", "false", Cat::ZelClientOptions, kShown},
    {"appendable_object_autoswitch_threshold", "uint64", "0", Cat::ZelClientOptions, kShown},
    {"temp_dir", "string", "", Cat::FileSystemOptions, kShown},
    {"random_write_chunk_size", "string", "2097152", Cat::FileSystemOptions, kHidden},
    {"random_write_max_file_size", "string", "107374182400", Cat::FileSystemOptions, kShown},
    {"temp_dir_free_bytes", "string", "1073741824", Cat::FileSystemOptions, kShown},
    {"temp_dir_free_percent", "uint32", "0", Cat::FileSystemOptions, kShown},
    {"sync_upload", "bool", "true", Cat::FileSystemOptions, kHidden},
    {"enable_crc64", "bool", "true", Cat::ZelClientOptions, kShown},
    {"zel_vcpu_count", "uint64", "8", Cat::ZelClientOptions, kExperimental},
    {"use_list_obj_v2", "bool", "true", Cat::ZelClientOptions, kHiddenExperimental},
    {"max_list_ret_count", "int32", "100", Cat::ZelClientOptions, kHiddenExperimental},
    {"zel_request_timeout_ms", "uint64", "60000", Cat::ZelClientOptions, kShown},
    {"zel_hdfs_client_options", "string", "", Cat::ZelClientOptions, kShown},
    {"bind_ips", "string", "", Cat::ZelClientOptions, kShown},
    {"set_mime_for_rename_dst", "bool", "false", Cat::ZelClientOptions, kHiddenExperimental},
    {"use_auth_cache", "bool", "false", Cat::ZelClientOptions, kHiddenExperimental},
    {"rename_dir_concurrency", "int32", "128", Cat::ZelClientOptions, kHiddenExperimental},
    {"enable_transmission_control", "bool", "true", Cat::ZelClientOptions, kExperimental},
    {"tc_max_latency_threshold_us", "uint64", "5000000", Cat::ZelClientOptions, kExperimental},
    {"http_proxy", "string", "", Cat::ZelClientOptions, kHiddenExperimental},
    {"log_dir", "string", "/tmp/zelfs2/", Cat::LoggingOptions, kShown},
    {"log_level", "string", "info", Cat::LoggingOptions, kShown},
    {"log_file_max_size", "uint64", "67108864", Cat::LoggingOptions, kShown},
    {"log_file_max_count", "uint64", "8", Cat::LoggingOptions, kShown},
    {"enable_keltan_logs", "bool", "false", Cat::AdvancedOptions, kHiddenExperimental},
    {"skip_trim_options", "bool", "false", Cat::AdvancedOptions, kHiddenExperimental},
    {"metrics_port", "int32", "0", Cat::AdvancedOptions, kHiddenExperimental},
    {"metrics_ip", "string", "127.0.0.1", Cat::AdvancedOptions, kHiddenExperimental},
    {"enable_test_signal_handler", "bool", "false", Cat::AdvancedOptions, kHiddenExperimental},
    {"enable_admin_server", "bool", "true", Cat::AdvancedOptions, kHiddenExperimental},
    {"fuse_device_fd", "int32", "-1", Cat::AdvancedOptions, kShown},
};

// Copies the names out in registry order, so callers can check the order too. With visible_only
// set, either mark alone is enough to leave an option out.
std::vector<std::string> names(const std::vector<OptionsRegistry::OptionAttribute>& attrs,
                               bool visible_only) {
    std::vector<std::string> out;
    for (const auto& a : attrs)
        if (!visible_only || (!a.hidden && !a.experimental)) out.push_back(a.name);
    return out;
}

TEST(OptionsRegistry, HoldsEveryOptionOfTheTableInOrderWithCategoryAndMarks) {
    const auto& options = OptionsRegistry::options();
    // One position for each category, all starting at 0. This lets rows of different categories be
    // mixed in the table while each category is still followed in order.
    std::vector<size_t> next(OptionsRegistry::kCategoryCount, 0);
    size_t registered = 0;
    for (const auto& list : options) registered += list.size();
    // The loop below visits table rows only, so an extra option at the end of a category would go
    // unseen there. Comparing the totals catches it.
    EXPECT_EQ(registered, std::size(kTable));

    for (const TableRow& row : kTable) {
        SCOPED_TRACE(row.name);
        // The category's number is used as the index into both the lists and the positions, so the
        // enum values have to match the order of the lists.
        const auto cat = static_cast<size_t>(row.category);
        // Stops the test before an index past the end, which happens when a category holds fewer
        // options than the table lists for it.
        ASSERT_LT(next[cat], options[cat].size());
        // Reads the option at the current position and moves on by one. For temp_dir, 17 file
        // system rows come before it, so it is compared with index 17. One option missing or
        // misplaced shifts those behind it, so a single mistake can fail several rows; the first
        // failure shows where it lies.
        const auto& attr = options[cat][next[cat]++];
        EXPECT_EQ(attr.name, row.name);
        // A mark of 3 gives 1 for the hidden bit and 2 for the experimental bit; comparing with 0
        // turns both into true.
        EXPECT_EQ(attr.hidden, (row.marks & kHidden) != 0);
        EXPECT_EQ(attr.experimental, (row.marks & kExperimental) != 0);

        gflags::CommandLineFlagInfo info;
        // Fails for a name that is registered but not defined as a flag. It is fatal because info
        // would hold nothing to compare.
        ASSERT_TRUE(gflags::GetCommandLineFlagInfo(row.name, &info));
        EXPECT_EQ(info.type, row.type);
        // The library may print a double with more digits than the table has, so 0.6 need not come
        // back as "0.6". Both texts are turned into numbers first; total_rw_mem_ratio is the only
        // row of this type.
        if (info.type == "double") {
            EXPECT_DOUBLE_EQ(std::stod(info.default_value), std::stod(row.default_value));
        } else {
            // This is the default the flag was defined with, not its current value, so a flag set
            // earlier in the process does not disturb the check.
            EXPECT_EQ(info.default_value, row.default_value);
        }
    }
}

// A flag defined with the options but left out of the registry would never
// show in the mount help or the start-up dump.
TEST(OptionsRegistry, EveryOptionFlagDefinedHereIsRegistered) {
    std::vector<std::string> registered;
    for (const auto& list : OptionsRegistry::options())
        for (const auto& a : list) registered.push_back(a.name);

    // GetAllFlags also returns flags defined elsewhere, such as the library's own, so the list is
    // narrowed by the source file that defines each flag. Only the end of the path is compared,
    // because what comes before it depends on how the build names its files. Moving the
    // definitions to another file means changing this suffix.
    std::vector<std::string> defined_here;
    std::vector<gflags::CommandLineFlagInfo> all;
    gflags::GetAllFlags(&all);
    for (const auto& info : all)
        if (info.filename.ends_with("options/zelfs_flags.cc")) defined_here.push_back(info.name);
    // The order is ignored because the library sorts its flags while the registry keeps its own
    // order. The check works both ways: it fails for a flag that is not registered, and for a
    // registered name that is not defined in that file.
    EXPECT_THAT(defined_here, ::testing::UnorderedElementsAreArray(registered));
    // These two names must stay out of the registry. Together with the check above, they cannot be
    // defined among the option flags either.
    EXPECT_THAT(registered, ::testing::Not(::testing::Contains("metrics_interval")));
    EXPECT_THAT(registered, ::testing::Not(::testing::Contains("enable_locking_debug_logs")));
}

TEST(OptionsRegistry, MountHelpShowsNoHiddenOrExperimentalOption) {
    const auto& options = OptionsRegistry::options();
    // The cast turns a category into its index in the list of lists, and true asks for the options
    // without marks only.
    auto visible = [&](Cat c) { return names(options[static_cast<size_t>(c)], true); };
    // Of the five general options, nonempty is hidden and total_rw_mem_ratio has both marks, which
    // leaves these three in registry order.
    EXPECT_THAT(visible(Cat::GeneralOptions), ::testing::ElementsAre("d", "f", "total_mem_limit"));
    // The other advanced options all carry both marks, so adding an unmarked one to this category
    // makes this line fail.
    EXPECT_THAT(visible(Cat::AdvancedOptions), ::testing::ElementsAre("fuse_device_fd"));
    // fuse_threads is experimental but not hidden, which shows that this mark alone keeps an
    // option out. http_proxy below carries both.
    EXPECT_THAT(visible(Cat::FileSystemOptions), ::testing::Not(::testing::Contains("fuse_threads")));
    EXPECT_THAT(visible(Cat::ZelClientOptions), ::testing::Not(::testing::Contains("http_proxy")));
    // Every category must keep at least one visible option. Marking the last one as hidden, for
    // example fuse_device_fd among the advanced options, would leave that category with nothing to
    // show.
    for (size_t c = 0; c < OptionsRegistry::kCategoryCount; ++c)
        EXPECT_FALSE(visible(static_cast<Cat>(c)).empty()) << OptionsRegistry::kCategoryNames[c];
}

TEST(OptionsRegistry, CategoryNamesAndSensitiveSet) {
    // The names are looked up by category number, as in the test above, so their order has to
    // follow the enum. A name out of place would label another category's options.
    EXPECT_THAT(OptionsRegistry::kCategoryNames,
                ::testing::ElementsAre("GeneralOptions", "FileSystemOptions", "ZelBucketOptions",
                                       "ZelCredentialsOptions", "CachingOptions", "ZelClientOptions",
                                       "LoggingOptions", "AdvancedOptions"));
    // ElementsAre fixes the order as well as the content, and the names stand in alphabetical
    // order. A new sensitive option has to be put in its place both there and here.
    EXPECT_THAT(OptionsRegistry::kSensitiveOptions,
                ::testing::ElementsAre("credential_process", "http_proxy", "zel_access_key_id",
                                       "zel_access_key_secret", "zel_hdfs_client_options"));
    // The false rows guard against a loose match: "zel_access_key" is the beginning of two
    // sensitive names but must not count as one, and neither must an empty name. vro_role shows
    // that belonging to the credentials category does not by itself make an option sensitive.
    struct {
        const char* name;
        bool sensitive;
    } cases[] = {{"zel_access_key_id", true},
                 {"zel_access_key_secret", true},
                 {"http_proxy", true},
                 {"zel_hdfs_client_options", true},
                 {"credential_process", true},
                 {"vro_role", false},
                 {"zel_access_key", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(OptionsRegistry::is_sensitive(c.name), c.sensitive) << c.name;
}

}  // namespace
