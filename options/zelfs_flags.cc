// The mount options: each is a flag of the flag library with its type,
// default and help, registered for the mount help and the start-up dump, and
// checked by its validator whenever a value is parsed or set. The order here is
// the order of the mount help within each category.

#include <gflags/gflags.h>

#include "options/option_validators.h"
#include "options/options_registry.h"

namespace {

// The values are bits: kHiddenExperimental is kHidden and kExperimental together, 1 + 2, and the
// macro tests each bit by itself. A further mark would need a bit of its own, such as 4.
enum Marks : unsigned { kShown = 0, kHidden = 1, kExperimental = 2, kHiddenExperimental = 3 };

}  // namespace

// Defined beside the options rather than with the rest of the registry: any
// reader of the registry then links this file, and with it every option it
// lists, even though nothing else of it is referenced.
OptionsRegistry::Categories& OptionsRegistry::mutable_options() {
    // The array is indexed by category number, so kCategoryCount has to grow with the enum; a
    // registrar with a larger number would write past the end.
    static Categories options;
    return options;
}

// Defines the flag and, right after it, a static registrar whose constructor files the name in the
// registry during static initialisation. Objects of one file are initialised in the order of their
// definition, which carries the order below into each category. Since #name makes the registered
// name from the flag's own, the two cannot differ. The line that uses the macro brings the last
// semicolon. A validator is attached separately, by DEFINE_validator; an option without one takes
// whatever the flag library can parse for its type.
#define ZELFS_OPTION(type, name, value, help, category, marks)                                      \
    DEFINE_##type(name, value, help);                                                               \
    static const OptionRegistrar name##_registrar(#name, OptionsRegistry::OptionCategory::category, \
                                                  ((marks)&kHidden) != 0, ((marks)&kExperimental) != 0)

ZELFS_OPTION(bool, d, false, "Run zelfs2 in foreground debugging mode", GeneralOptions, kShown);
ZELFS_OPTION(bool, f, false, "Run zelfs2 in the foreground mode", GeneralOptions, kShown);
ZELFS_OPTION(bool, nonempty, false, "Allow mounting over a non-empty directory", GeneralOptions, kHidden);
// Text, so that a unit can be given. The 0 for no limit must not reach apply_mem_limit, which
// refuses a total of 0.
ZELFS_OPTION(string, total_mem_limit, "0", "The total memory soft limit. 0 means no limit", GeneralOptions,
             kShown);
DEFINE_validator(total_mem_limit, &validate_bytes_string);
// Without a memory data cache, a 10 GiB limit leaves 6 GiB to read-ahead and write buffers; with
// one, the ratio decides how much must stay free beside the cache.
ZELFS_OPTION(double, total_rw_mem_ratio, 0.6, "The ratio of total memory allocated for read/write operations",
             GeneralOptions, kHiddenExperimental);
DEFINE_validator(total_rw_mem_ratio, &validate_total_rw_mem_ratio);

ZELFS_OPTION(bool, ro, false, "Run zelfs2 in read-only mode", FileSystemOptions, kShown);
// 0 stands for the mounting user, so a user other than root cannot ask for root's id with it.
ZELFS_OPTION(uint64, uid, 0, "The user id that owns every file. 0 means the id of the user who mounts",
             FileSystemOptions, kShown);
DEFINE_validator(uid, &validate_gid_uid);
ZELFS_OPTION(uint64, gid, 0, "The group id that owns every file. 0 means the group of the user who mounts",
             FileSystemOptions, kShown);
DEFINE_validator(gid, &validate_gid_uid);
// Owner-writable only: with allow_other on by default, wider modes would let
// every local user write and delete anywhere in a mount made by root.
ZELFS_OPTION(string, dir_mode, "0755", "The permission bits of directories, in octal", FileSystemOptions,
             kShown);
DEFINE_validator(dir_mode, &validate_mode);
// Text rather than a number, because the flag library reads integers as decimal: 0644 would become
// 644 instead of octal 0644, which is 420.
ZELFS_OPTION(string, file_mode, "0644", "The permission bits of files, in octal", FileSystemOptions, kShown);
DEFINE_validator(file_mode, &validate_mode);
ZELFS_OPTION(int32, fuse_threads, 128, "The number of threads that serve FUSE requests", FileSystemOptions,
             kExperimental);
DEFINE_validator(fuse_threads, &validate_fuse_threads);
ZELFS_OPTION(bool, readdirplus, true, "Return attributes together with directory entries", FileSystemOptions,
             kShown);
// The default is true whatever the mode; whoever reads the flag has to apply the other default of
// random-write mode.
ZELFS_OPTION(bool, ignore_fsync, true,
             "Ignore FUSE fsync requests. Defaults to false in random-write mode for correct POSIX semantics",
             FileSystemOptions, kShown);
ZELFS_OPTION(bool, allow_mark_dir_stale_recursively, false,
             "Allow marking a directory and everything below it stale", FileSystemOptions,
             kHiddenExperimental);
ZELFS_OPTION(bool, allow_rename_dir, true, "Allow renaming directories", FileSystemOptions,
             kHiddenExperimental);
ZELFS_OPTION(uint64, rename_dir_limit, 2000000,
             "The maximum number of entries during a single rename-dir operation", FileSystemOptions, kShown);
ZELFS_OPTION(bool, allow_other, true, "Allow other users, including root, to access the filesystem",
             FileSystemOptions, kShown);
// On by default: with allow_other on, an HDFS mount without the kernel's
// checks would let every local user past the modes it shows.
ZELFS_OPTION(bool, default_permissions, true,
             "Let the kernel check every access against the owner, group and mode shown (always on in ZEL "
             "mode; false on an HDFS endpoint opens the mount to every local user while allow_other is on)",
             FileSystemOptions, kShown);
ZELFS_OPTION(int32, seq_read_detect_count, 3,
             "The number of sequential reads required to trigger prefetching", FileSystemOptions,
             kExperimental);
DEFINE_validator(seq_read_detect_count, &validate_seq_read_detect_count);
ZELFS_OPTION(bool, enable_symlink, false, "Enable symbolic links", FileSystemOptions, kShown);
ZELFS_OPTION(bool, enable_xattr, true, "Enable xattr support (HDFS only)", FileSystemOptions, kShown);
ZELFS_OPTION(bool, hdfs_set_owner_on_create, false,
             "Explicitly set file owner on HDFS backend after create/mkdir/mknod", FileSystemOptions, kShown);

// The empty default fails its own validator, and validators see defaults too, so the option has to
// be given, as does zel_bucket below. A non-empty default would end that.
ZELFS_OPTION(string, zel_endpoint, "", "The endpoint of the ZEL service", ZelBucketOptions, kShown);
DEFINE_validator(zel_endpoint, &validate_nonempty_string);
ZELFS_OPTION(string, zel_bucket, "", "The ZEL bucket to mount", ZelBucketOptions, kShown);
DEFINE_validator(zel_bucket, &validate_nonempty_string);
ZELFS_OPTION(string, zel_bucket_prefix, "", "The key prefix inside the bucket to mount", ZelBucketOptions,
             kShown);
ZELFS_OPTION(string, zel_region, "", "ZEL region ID. Used with the ZEL signature v4", ZelBucketOptions,
             kShown);
ZELFS_OPTION(bool, auto_create_bucket, false, "Auto create the bucket at mount time if it does not exist",
             ZelBucketOptions, kShown);
ZELFS_OPTION(string, agentic_bucket, "", "Agentic bucket name attached when auto creating the bucket",
             ZelBucketOptions, kShown);

// The names of this option and the next are listed in OptionsRegistry::kSensitiveOptions, which is
// matched by exact text. After a rename here alone, is_sensitive would answer false and the value
// would be treated as showable.
ZELFS_OPTION(string, zel_access_key_id, "", "The ZEL access key id", ZelCredentialsOptions, kShown);
ZELFS_OPTION(string, zel_access_key_secret, "", "The ZEL access key secret", ZelCredentialsOptions, kShown);
ZELFS_OPTION(string, vro_role, "", "The role whose credentials are taken from the instance-metadata service",
             ZelCredentialsOptions, kShown);
// Another name in kSensitiveOptions. The empty default passes the validator; otherwise the command
// has to start with "/" and hold no "$".
ZELFS_OPTION(string, credential_process, "", "External credential process command", ZelCredentialsOptions,
             kShown);
DEFINE_validator(credential_process, &validate_credential_process);
ZELFS_OPTION(uint64, credential_refresh_interval, 0,
             "Credential refresh interval in seconds (0 means use default expiration-based strategy)",
             ZelCredentialsOptions, kShown);
DEFINE_validator(credential_refresh_interval, &validate_credential_refresh_interval);

ZELFS_OPTION(uint64, attr_timeout, 60, "Attribute cache timeout in seconds", CachingOptions, kShown);
ZELFS_OPTION(uint64, negative_timeout, 0, "FUSE negative lookup cache timeout in seconds", CachingOptions,
             kShown);
// Signed, unlike attr_timeout, because -1 is a value with a meaning of its own; 0 stays a real
// time-out. With both left at their defaults the result is 60 seconds.
ZELFS_OPTION(int64, fuse_attr_timeout, -1,
             "FUSE attribute cache timeout in seconds. -1 means to set it the same as attr_timeout",
             CachingOptions, kExperimental);
DEFINE_validator(fuse_attr_timeout, &validate_fuse_attr_timeout);
ZELFS_OPTION(int64, fuse_entry_timeout, -1,
             "FUSE entry cache timeout in seconds. -1 means to set it the same as attr_timeout",
             CachingOptions, kExperimental);
DEFINE_validator(fuse_entry_timeout, &validate_fuse_attr_timeout);
// Signed, so that a negative number is parsed and then refused by the validator with a reason.
ZELFS_OPTION(int64, kernel_readdir_cache_timeout, 0,
             "Kernel readdir cache timeout in seconds. 0 means no cache", CachingOptions, kShown);
DEFINE_validator(kernel_readdir_cache_timeout, &validate_kernel_readdir_cache_timeout);
ZELFS_OPTION(bool, close_to_open, false, "Enable close-to-open consistency", CachingOptions, kShown);
ZELFS_OPTION(uint64, inode_cache_eviction_threshold, 0, "Inode cache eviction threshold. 0 means no eviction",
             CachingOptions, kExperimental);
// 30 seconds. ZelFsOptions starts the same setting at 0, so a record that is not filled from the
// flags holds another value.
ZELFS_OPTION(uint64, inode_cache_eviction_interval_ms, 30000, "Inode cache eviction interval in milliseconds",
             CachingOptions, kExperimental);
ZELFS_OPTION(uint64, max_inode_cache_count, 0, "The maximum number of cached inodes. 0 means no limit",
             CachingOptions, kHiddenExperimental);
ZELFS_OPTION(uint64, inode_number_table_size, 2000000,
             "The most paths whose inode numbers are kept after the kernel forgets them, so that they keep "
             "their numbers. 0 means none is kept",
             CachingOptions, kShown);
ZELFS_OPTION(uint64, zel_negative_cache_timeout, 0, "ZEL negative cache timeout in seconds", CachingOptions,
             kShown);
ZELFS_OPTION(uint64, zel_negative_cache_size, 10000,
             "The maximum number of entries in the ZEL negative cache", CachingOptions, kShown);
// One value passes the check, in lower case; a further cache type would have to be added to
// validate_cache_type as well.
ZELFS_OPTION(string, cache_type, "standard", "Cache type. Valid values: standard", CachingOptions,
             kHiddenExperimental);
DEFINE_validator(cache_type, &validate_cache_type);
// Above 0 it changes how apply_mem_limit plans: the cache keeps its size, prefetch_chunks is
// computed from it and prefetch_concurrency must not be 0. A 2 GiB cache with 8 MiB chunks makes
// 256 chunks.
ZELFS_OPTION(string, memory_data_cache_size, "0",
             "Memory data cache size. This mode is Optimized for AI model loading. It speeds up file reads "
             "via concurrent access from multiple file descriptors. NOTICE: Currently cache is released once "
             "all file descriptors are closed",
             CachingOptions, kShown);
DEFINE_validator(memory_data_cache_size, &validate_bytes_string);
ZELFS_OPTION(bool, share_fd_read_buffer, true, "Share the read buffer among the descriptors of one file",
             CachingOptions, kHiddenExperimental);
ZELFS_OPTION(string, disk_data_cache_dir, "",
             "The directory for disk data cache. NOTICE: Directory must be empty", CachingOptions, kShown);
// The check wants whole GiB: 0 passes as the default, 2147483648 passes as 2 GiB, 2000000000 is
// refused.
ZELFS_OPTION(string, disk_data_cache_size, "0",
             "The capacity for disk data cache. Value should be aligned to GiB", CachingOptions, kShown);
DEFINE_validator(disk_data_cache_size, &validate_disk_data_cache_size);
ZELFS_OPTION(string, disk_data_cache_io_engine, "psync", "IO engine for disk data cache: libaio or psync",
             CachingOptions, kShown);
DEFINE_validator(disk_data_cache_io_engine, &validate_disk_data_cache_io_engine);
ZELFS_OPTION(int32, libaio_vcpu_count, 4,
             "Experimental: the number of background vCPUs for disk data cache, only effective with the "
             "libaio io engine",
             CachingOptions, kHiddenExperimental);
DEFINE_validator(libaio_vcpu_count, &validate_libaio_vcpu_count);
// The default itself goes through parse_bytes_string, unit included. 0 is refused, so the
// threshold cannot be switched off with it.
ZELFS_OPTION(string, disk_available_space, "1G", "Available space threshold for disk (default 1G)",
             CachingOptions, kHiddenExperimental);
DEFINE_validator(disk_available_space, &validate_disk_available_space);

// 8 MiB; 10000 parts of it come to 78.125 GiB. Unless the mount is read-only, apply_mem_limit
// refuses a total limit that is not above this size.
ZELFS_OPTION(string, upload_buffer_size, "8388608", "The size of one upload buffer (one multipart part)",
             ZelClientOptions, kShown);
DEFINE_validator(upload_buffer_size, &validate_upload_buffer_size);
// With the default buffer size, 64 uploads ask for 512 MiB. Under a memory limit apply_mem_limit
// may lower this number.
ZELFS_OPTION(int32, upload_concurrency, 64, "The maximum number of parts uploaded at once", ZelClientOptions,
             kShown);
DEFINE_validator(upload_concurrency, &validate_upload_concurrency);
ZELFS_OPTION(int32, upload_copy_concurrency, 64, "The maximum number of parts copied at once",
             ZelClientOptions, kShown);
DEFINE_validator(upload_copy_concurrency, &validate_upload_concurrency);
// The check refuses negative numbers, which would turn into huge ones in the unsigned field of
// ZelFsOptions.
ZELFS_OPTION(int32, prefetch_concurrency, 256, "The maximum number of prefetch requests at once",
             ZelClientOptions, kShown);
DEFINE_validator(prefetch_concurrency, &validate_prefetch_concurrency);
// When apply_mem_limit, planning without a memory data cache, lowers prefetch_concurrency below
// this number, it lowers this one to match: 64 becomes 20 if the total becomes 20.
ZELFS_OPTION(int32, prefetch_concurrency_per_file, 64,
             "The maximum number of prefetch requests at once for one file", ZelClientOptions, kShown);
DEFINE_validator(prefetch_concurrency_per_file, &validate_prefetch_concurrency_per_file);
ZELFS_OPTION(string, prefetch_chunk_size, "8388608", "The size of one prefetch chunk", ZelClientOptions,
             kShown);
DEFINE_validator(prefetch_chunk_size, &validate_prefetch_chunk_size);
// By default auto gives 256 * 3 = 768 chunks, or 6 GiB at 8 MiB each. When a memory limit is too
// tight and there is no memory data cache, apply_mem_limit turns -1 into 0, and also a count whose
// chunks exceed the read budget.
ZELFS_OPTION(int32, prefetch_chunks, 0,
             "The total prefetch chunk count. 0 means auto(prefetch_concurrency * 3), -1 means unlimited",
             ZelClientOptions, kShown);
DEFINE_validator(prefetch_chunks, &validate_prefetch_chunks);
ZELFS_OPTION(uint64, min_reserved_buffer_size_per_file, 1048576, "The minimum reserved buffer size per file",
             ZelClientOptions, kExperimental);
DEFINE_validator(min_reserved_buffer_size_per_file, &validate_min_reserved_buffer_size_per_file);
ZELFS_OPTION(bool, enable_appendable_object, false,
             "Using appendable object for upload with AppendObject API", ZelClientOptions, kShown);
// 0 here against 134217728, or 128 MiB, in ZelFsOptions. At most 5 GiB is accepted.
ZELFS_OPTION(uint64, appendable_object_autoswitch_threshold, 0,
             "Threshold for automatically switching to appendable object", ZelClientOptions, kShown);
DEFINE_validator(appendable_object_autoswitch_threshold, &validate_appendable_object_autoswitch_threshold);

// validate_random_write refuses a non-empty path on the HDFS backend or with
// enable_appendable_object. Although it stands among the client options, its category puts it with
// the file system options, after those defined above.
ZELFS_OPTION(
    string, temp_dir, "",
    "Local directory for staging files of disk-backed random write. Setting a non-empty path enables "
    "random-write mode. Empty disables the feature. Mutually exclusive with enable_appendable_object.",
    FileSystemOptions, kShown);
ZELFS_OPTION(string, random_write_chunk_size, "2097152",
             "Logical chunk size of the random-write context (bytes). Range [1 MiB, 256 MiB]. Default 2 MiB.",
             FileSystemOptions, kHidden);
DEFINE_validator(random_write_chunk_size, &validate_random_write_chunk_size);
ZELFS_OPTION(string, random_write_max_file_size, "107374182400",
             "Maximum logical size of a single file in random-write mode (bytes). Writes/truncates extending "
             "a file beyond this limit fail with EFBIG. Default 100 GiB. Raise it for larger files; hard "
             "upper bound is the ZEL multipart capacity (10000 parts x 5 GiB, about 48.8 TiB).",
             FileSystemOptions, kShown);
DEFINE_validator(random_write_max_file_size, &validate_random_write_max_file_size);
ZELFS_OPTION(
    string, temp_dir_free_bytes, "1073741824",
    "Free disk space (bytes) to keep on the temp_dir filesystem. Default 1 GiB. Minimum 64 MiB. When both "
    "temp_dir_free_bytes and temp_dir_free_percent are set, the larger reserved size wins.",
    FileSystemOptions, kShown);
DEFINE_validator(temp_dir_free_bytes, &validate_temp_dir_free_bytes);
// On a filesystem with 1 TiB usable, 5 keeps 51.2 GiB free, which wins over the default 1 GiB of
// temp_dir_free_bytes. 100 is refused, since nothing would be left to use.
ZELFS_OPTION(uint32, temp_dir_free_percent, 0,
             "Percentage (integer, 0-99) of the temp_dir filesystem's usable capacity to keep free. Default "
             "0 (disabled). The effective ratio is temp_dir_free_percent / 100. When both "
             "temp_dir_free_bytes and temp_dir_free_percent are set, the larger reserved size wins.",
             FileSystemOptions, kShown);
DEFINE_validator(temp_dir_free_percent, &validate_temp_dir_free_percent);
ZELFS_OPTION(bool, sync_upload, true, "Synchronized uploading before file closing", FileSystemOptions,
             kHidden);

ZELFS_OPTION(bool, enable_crc64, true, "Enable CRC64 checksum verification when uploading files",
             ZelClientOptions, kShown);
ZELFS_OPTION(uint64, zel_vcpu_count, 8, "The number of background vCPUs that run ZEL requests",
             ZelClientOptions, kExperimental);
DEFINE_validator(zel_vcpu_count, &validate_zel_vcpu_count);
ZELFS_OPTION(bool, use_list_obj_v2, true, "List objects with the version 2 listing request", ZelClientOptions,
             kHiddenExperimental);
// 100 is also the least the check accepts; 1000 is the most. Listing 2500 keys takes at least 25
// requests at 100 and 3 at 1000.
ZELFS_OPTION(int32, max_list_ret_count, 100, "The maximum number of keys returned by one listing request",
             ZelClientOptions, kHiddenExperimental);
DEFINE_validator(max_list_ret_count, &validate_max_list_ret_count);
ZELFS_OPTION(uint64, zel_request_timeout_ms, 60000, "The time-out of one ZEL request in milliseconds",
             ZelClientOptions, kShown);
DEFINE_validator(zel_request_timeout_ms, &validate_zel_request_timeout_ms);
// Listed in kSensitiveOptions. The check looks at the form of each piece, not at the keys:
// "a=1,b=2" passes, while "a=1,b" is refused as piece 2. It knows no escape for a comma inside a
// value.
ZELFS_OPTION(string, zel_hdfs_client_options, "",
             "Comma-separated MorvaSDK client options as key=value pairs (HDFS only). Use "
             "sdk.config.file=/path to load options from a properties file.",
             ZelClientOptions, kShown);
DEFINE_validator(zel_hdfs_client_options, &validate_zel_hdfs_client_options);
ZELFS_OPTION(string, bind_ips, "", "Comma-separated list of IPs to bind(e.g. 127.0.0.1,127.0.0.2)",
             ZelClientOptions, kShown);
ZELFS_OPTION(bool, set_mime_for_rename_dst, false, "Set MIME type for rename-object requests",
             ZelClientOptions, kHiddenExperimental);
ZELFS_OPTION(bool, use_auth_cache, false, "Use ZEL authentication cache", ZelClientOptions,
             kHiddenExperimental);
ZELFS_OPTION(int32, rename_dir_concurrency, 128,
             "The maximum number of objects renamed at once during a rename-dir operation", ZelClientOptions,
             kHiddenExperimental);
DEFINE_validator(rename_dir_concurrency, &validate_rename_dir_concurrency);
// On here, while ZelFsOptions starts it as false and with a threshold of 2 seconds instead of the
// 5 seconds below.
ZELFS_OPTION(bool, enable_transmission_control, true,
             "Limit the requests in flight when the service's latency grows", ZelClientOptions,
             kExperimental);
ZELFS_OPTION(uint64, tc_max_latency_threshold_us, 5000000,
             "Maximum allowed latency threshold for transmission control in microseconds", ZelClientOptions,
             kExperimental);
// Listed in kSensitiveOptions, so a rename has to be made there too, keeping that list sorted.
ZELFS_OPTION(string, http_proxy, "", "The proxy for requests to the ZEL service", ZelClientOptions,
             kHiddenExperimental);

ZELFS_OPTION(string, log_dir, "/tmp/zelfs2/", "The directory of the log file, or syslog", LoggingOptions,
             kShown);
ZELFS_OPTION(string, log_level, "info", "The log level. Valid values: info and debug", LoggingOptions,
             kShown);
// A plain number of bytes, 64 MiB; being an integer flag it takes no unit, unlike the sizes kept
// as text. Eight such files come to 512 MiB.
ZELFS_OPTION(uint64, log_file_max_size, 67108864, "The size in bytes at which the log file is rotated",
             LoggingOptions, kShown);
ZELFS_OPTION(uint64, log_file_max_count, 8, "The number of log files kept", LoggingOptions, kShown);

ZELFS_OPTION(bool, enable_keltan_logs, false, "Enable keltan logs", AdvancedOptions, kHiddenExperimental);
ZELFS_OPTION(bool, skip_trim_options, false, "Skip trim options", AdvancedOptions, kHiddenExperimental);
// 0 is both the default and the off switch. Signed, so a negative number is parsed and then
// refused by the check for 0 to 65535.
ZELFS_OPTION(int32, metrics_port, 0,
             "HTTP server port number for metrics. 0 means not to start the HTTP server", AdvancedOptions,
             kHiddenExperimental);
DEFINE_validator(metrics_port, &validate_http_server_port);
// The loopback address keeps the metrics on this host unless another address is given.
ZELFS_OPTION(string, metrics_ip, "127.0.0.1", "The IP address to expose the metrics server on",
             AdvancedOptions, kHiddenExperimental);
ZELFS_OPTION(bool, enable_test_signal_handler, false, "Enable test signal handler for SIGUSR1",
             AdvancedOptions, kHiddenExperimental);
ZELFS_OPTION(bool, enable_admin_server, true, "Enable the admin socket server", AdvancedOptions,
             kHiddenExperimental);
// -1 can never be an open descriptor, so every number from 0 up stays free to name one. A given
// number has to be open in this process already, as after inheriting it from the program that
// started it.
ZELFS_OPTION(
    int32, fuse_device_fd, -1,
    "Pre-opened FUSE device file descriptor for unprivileged launch-1 means zelfs2 opens /dev/fuse itself",
    AdvancedOptions, kShown);
