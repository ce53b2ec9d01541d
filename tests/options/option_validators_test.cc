// Each option's validator, run the way the mount program runs it: a value set
// by name through the flag library, which keeps the old value on refusal.

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "options/option_validators.h"
#include "options/zelfs_flags.h"

namespace {

// Sets options by name through the flag library and checks whether each value is accepted, what
// the flag holds afterwards and which reason is given for a refusal. A call to
// SetCommandLineOption runs the validator; an empty result means refused, and
// take_refusal_reason() then hands over the text. That text and the flags are shared by the whole
// process. So each case holds a FlagSaver, and the tests that compare reasons first take any
// reason left from before.
struct ValueCase {
    const char* flag;
    const char* value;
    bool accepted;
};

// Limits are tested by neighbours, such as 1024 and 1025 for fuse_threads, or 1048575 and 1048576
// for upload_buffer_size, where the latter is also "1M". 53687091200000 is 50000 GiB exactly.
// min_reserved_buffer_size_per_file is no range: 1048575 and 2097152 are both refused, and only 0
// and 1048576 pass. In zel_hdfs_client_options empty pieces and an empty value are accepted, but
// an empty key is not.
const ValueCase kCases[] = {
    {"zel_endpoint", "", false},
    {"zel_endpoint", "http://127.0.0.1:9000", true},
    {"zel_bucket", "", false},
    {"zel_bucket", "b", true},
    {"total_mem_limit", " 6G\t", true},
    {"total_mem_limit", "0", true},
    {"total_mem_limit", "1 G", false},
    {"total_mem_limit", "-1", false},
    {"total_mem_limit", "abc", false},
    {"memory_data_cache_size", "1GiB", true},
    {"memory_data_cache_size", "1X", false},
    {"total_rw_mem_ratio", "0", false},
    {"total_rw_mem_ratio", "1", false},
    {"total_rw_mem_ratio", "0.999", true},
    {"total_rw_mem_ratio", "0.001", true},
    {"uid", "4294967295", true},
    {"uid", "4294967296", false},
    {"gid", "4294967296", false},
    {"dir_mode", "0755", true},
    {"dir_mode", "755", false},
    {"dir_mode", "00755", false},
    {"dir_mode", "0789", false},
    {"dir_mode", " 0755", false},
    {"file_mode", "0600", true},
    {"file_mode", "0x64", false},
    {"fuse_threads", "0", false},
    {"fuse_threads", "1", true},
    {"fuse_threads", "1024", true},
    {"fuse_threads", "1025", false},
    {"fuse_threads", "-1", false},
    {"seq_read_detect_count", "0", true},
    {"seq_read_detect_count", "65", false},
    {"credential_process", "", true},
    {"credential_process", "/usr/bin/zel-creds --profile 'a b'", true},
    {"credential_process", "bin/zel-creds", false},
    {"credential_process", "zel-creds", false},
    {"credential_process", " /usr/bin/zel-creds", false},
    {"credential_process", "/bin/echo $HOME", false},
    {"credential_process", "/bin/echo ${PATH}", false},
    {"credential_refresh_interval", "86400", true},
    {"credential_refresh_interval", "86401", false},
    {"fuse_attr_timeout", "-1", true},
    {"fuse_attr_timeout", "-2", false},
    {"fuse_entry_timeout", "-2", false},
    {"kernel_readdir_cache_timeout", "0", true},
    {"kernel_readdir_cache_timeout", "86400", true},
    {"kernel_readdir_cache_timeout", "-5", false},
    {"cache_type", "standard", true},
    {"cache_type", "Standard", false},
    {"disk_data_cache_size", "1536M", false},
    {"disk_data_cache_size", "2G", true},
    {"disk_data_cache_size", "0", true},
    {"disk_data_cache_size", "x", false},
    {"disk_data_cache_io_engine", "libaio", true},
    {"disk_data_cache_io_engine", "psync", true},
    {"disk_data_cache_io_engine", "aio", false},
    {"libaio_vcpu_count", "0", false},
    {"libaio_vcpu_count", "64", true},
    {"libaio_vcpu_count", "65", false},
    {"disk_available_space", "0", false},
    {"disk_available_space", "1K", true},
    {"upload_buffer_size", "1M", true},
    {"upload_buffer_size", "1MiB", true},
    {"upload_buffer_size", "1048576", true},
    {"upload_buffer_size", " 16M ", true},
    {"upload_buffer_size", "5G", true},
    {"upload_buffer_size", "1048575", false},
    {"upload_buffer_size", "6G", false},
    {"upload_concurrency", "0", false},
    {"upload_concurrency", "1024", true},
    {"upload_copy_concurrency", "1025", false},
    {"prefetch_concurrency", "0", true},
    {"prefetch_concurrency", "4096", true},
    {"prefetch_concurrency", "4097", false},
    {"prefetch_concurrency_per_file", "0", false},
    {"prefetch_chunk_size", "128M", true},
    {"prefetch_chunk_size", "129M", false},
    {"prefetch_chunk_size", "512K", false},
    {"prefetch_chunks", "-1", true},
    {"prefetch_chunks", "-2", false},
    {"min_reserved_buffer_size_per_file", "0", true},
    {"min_reserved_buffer_size_per_file", "1048576", true},
    {"min_reserved_buffer_size_per_file", "2097152", false},
    {"min_reserved_buffer_size_per_file", "1048575", false},
    {"appendable_object_autoswitch_threshold", "5368709120", true},
    {"appendable_object_autoswitch_threshold", "5368709121", false},
    {"random_write_chunk_size", "1M", true},
    {"random_write_chunk_size", "256M", true},
    {"random_write_chunk_size", "257M", false},
    {"random_write_max_file_size", "53687091200000", true},
    {"random_write_max_file_size", "53687091200001", false},
    {"random_write_max_file_size", "1023K", false},
    {"temp_dir_free_bytes", "63M", false},
    {"temp_dir_free_bytes", "64M", true},
    {"temp_dir_free_percent", "99", true},
    {"temp_dir_free_percent", "100", false},
    {"zel_vcpu_count", "0", false},
    {"zel_vcpu_count", "128", true},
    {"zel_vcpu_count", "129", false},
    {"max_list_ret_count", "99", false},
    {"max_list_ret_count", "1000", true},
    {"max_list_ret_count", "1001", false},
    {"zel_request_timeout_ms", "999", false},
    {"zel_request_timeout_ms", "900000", true},
    {"zel_request_timeout_ms", "900001", false},
    {"zel_hdfs_client_options", "", true},
    {"zel_hdfs_client_options", "a=1,,b=2,", true},
    {"zel_hdfs_client_options", ",k=", true},
    {"zel_hdfs_client_options", "a=1,=v", false},
    {"zel_hdfs_client_options", "kv", false},
    {"rename_dir_concurrency", "0", false},
    {"rename_dir_concurrency", "1024", true},
    {"metrics_port", "65535", true},
    {"metrics_port", "65536", false},
    {"metrics_port", "-1", false},
};

TEST(OptionValidators, ValueSetByNameIsCheckedByItsValidator) {
    // The rows depend on the reason being gone once it is taken: the first row is refused and the
    // second accepted, and the second must find no reason.
    for (const ValueCase& c : kCases) {
        SCOPED_TRACE(std::string(c.flag) + "=\"" + c.value + "\"");
        gflags::FlagSaver saver;
        std::string before;
        // This also catches a misspelled flag name in the table. Setting an unknown flag returns
        // an empty string as well, so a row that expects a refusal would otherwise pass without
        // running a validator.
        ASSERT_TRUE(gflags::GetCommandLineOption(c.flag, &before));
        ::testing::internal::CaptureStderr();
        // The library returns a description of the new value on success and an empty string on
        // failure, hence the negation.
        const bool accepted = !gflags::SetCommandLineOption(c.flag, c.value).empty();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(accepted, c.accepted);
        // A refusal says which rule the value breaks.
        EXPECT_EQ(take_refusal_reason().empty(), c.accepted);
        std::string after;
        ASSERT_TRUE(gflags::GetCommandLineOption(c.flag, &after));
        // Only a refusal is compared with the old value. An accepted value may differ from it or,
        // like "0" for total_mem_limit, be the same as the default.
        if (!c.accepted) {
            EXPECT_EQ(after, before) << "a refused value must not be kept";
        }
    }
}

// The validator accepts blanks around the size but does not strip them from the flag. Code that
// reads this flag must therefore cope with the blanks and the unit itself; it cannot expect a
// plain number because validation passed.
TEST(OptionValidators, ByteSizeValuesAreKeptAsGivenForTheMountProgramToParse) {
    gflags::FlagSaver saver;
    // Fatal on refusal, since the flag would then still hold its old value and the next check
    // would say nothing about blanks.
    ASSERT_FALSE(gflags::SetCommandLineOption("upload_buffer_size", " 16M ").empty());
    EXPECT_EQ(FLAGS_upload_buffer_size, " 16M ");
}

// The piece is named by its place: a token holding a comma would be cut
// into pieces that are secrets themselves. Nothing is printed.
TEST(OptionValidators, BadClientOptionPieceIsNamedByItsPlaceNotShown) {
    // Places count from 1 and include empty pieces: in "a=1,,=v,b=2" the second piece is empty and
    // "=v" is the third. In the token case the comma cuts off "EN", which has no "=" and is also
    // piece 3. The last row is accepted, so its reason is empty.
    struct {
        const char* value;
        const char* reason;
    } cases[] = {
        {"a=1,,=v,b=2", "piece 3 is not key=value (pieces are separated by commas)"},
        {"a=1,fs.zel.token=T0K,EN", "piece 3 is not key=value (pieces are separated by commas)"},
        {"a=1,b=,", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        gflags::FlagSaver saver;
        // Drops any reason left by an earlier call, so that the one compared below can only come
        // from this value.
        take_refusal_reason();
        ::testing::internal::CaptureStderr();
        gflags::SetCommandLineOption("zel_hdfs_client_options", c.value);
        // A validator that printed its complaint itself could show part of a secret, so even the
        // refused values must leave standard error empty.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(take_refusal_reason(), c.reason);
    }
}

TEST(OptionValidators, RefusalsStateTheRule) {
    // One row for each wording, with a value that breaks just that rule. 1536M is a valid size but
    // amounts to 1.5 GiB, so it fails the rule on whole GiB; 1023K is 1 KiB short of the 1 MiB
    // minimum. Changing a limit in a validator means changing its text here too.
    const struct {
        const char* flag;
        const char* value;
        const char* reason;
    } cases[] = {
        {"upload_concurrency", "0", "must be from 1 to 1024"},
        {"uid", "4294967296", "must be from 0 to 4294967295"},
        {"dir_mode", "755", "must be \"0\" and three octal digits, like 0755"},
        {"upload_buffer_size", "6G", "must be from 1 MiB to 5 GiB"},
        {"random_write_max_file_size", "1023K", "must be from 1 MiB to 50000 GiB"},
        {"temp_dir_free_bytes", "63M", "must be at least 64 MiB"},
        {"total_mem_limit", "1 G", "must be a byte count: digits and an optional unit K, M, G, T or P"},
        {"disk_data_cache_size", "1536M", "must be a whole number of GiB"},
        {"total_rw_mem_ratio", "1", "must lie between 0 and 1, both excluded"},
        {"credential_process", "bin/x", "must be an absolute command, starting with \"/\", without \"$\""},
        {"disk_data_cache_io_engine", "aio", "must be libaio or psync"},
        {"min_reserved_buffer_size_per_file", "2", "must be 0 or 1048576"},
        {"fuse_attr_timeout", "-2", "must be -1 or more"},
        {"zel_bucket", "", "must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        gflags::FlagSaver saver;
        // If a validator refused without giving a reason, the check below would then see an empty
        // string and fail, and not pass on the text of an earlier case.
        take_refusal_reason();
        // An empty result is the refusal itself. It is checked apart from the reason, so a
        // validator that gives a reason but still accepts the value is noticed.
        EXPECT_EQ(gflags::SetCommandLineOption(c.flag, c.value), "");
        EXPECT_EQ(take_refusal_reason(), c.reason);
    }
}

}  // namespace
