// Construction of the HDFS store: SDK options from the store keys, the client
// options string and SDK configuration files, the root URI and initialisation.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "src/common/utils.h"
#include "store/user_group_mapping.h"
#include "store/hdfs_store_call.h"
#include "store/zel_store.h"

namespace ZelFileSystem {

namespace {

const std::string kHdfsSdkOptEndpoint = "fs.zel.endpoint";
const std::string kHdfsSdkOptAccessKeyId = "fs.zel.accessKeyId";
const std::string kHdfsSdkOptAccessKeySecret = "fs.zel.accessKeySecret";
const std::unordered_set<std::string> kReservedSdkKeys = {kHdfsSdkOptEndpoint, kHdfsSdkOptAccessKeyId,
                                                          kHdfsSdkOptAccessKeySecret};
const std::string kConfigFileKey = "sdk.config.file";

// Option values may be tokens or passwords: the log shows only their size.
std::string redacted(const std::string& value) {
    return "<redacted " + std::to_string(value.size()) + " bytes>";
}

// The SDK's own words may repeat a key or an option value: each shows only
// its size there too. Longer ones first, so that none leaves a tail of
// itself behind a shorter one it contains.
std::string without_secrets(std::string text, std::vector<std::string> secrets) {
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        const std::string mark = redacted(secret);
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size()))
            text.replace(at, secret.size(), mark);
    }
    return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The user the SDK acts for: the effective user's name, never the login
// session's (after su or sudo that is another user, who would then own every
// file the store records no owner for); never "root" for a process that does
// not run as root.
std::string sdk_user_name() {
    const uid_t uid = geteuid();
    std::string name = uid_to_username(uid);
    if (!name.empty()) return name;
    return uid == 0 ? "root" : std::to_string(uid);
}

}  // namespace

IObjStore* new_obj_store(const char* access_key_id, const char* access_key_secret, const ObjStoreOptions& options) {
    if (is_hdfs_endpoint(options.endpoint)) return new_zel_hdfs_store(access_key_id, access_key_secret, options);
    return new_zel_store(access_key_id, access_key_secret, options);
}

ZelHdfsStore* new_zel_hdfs_store(const char* access_key_id, const char* access_key_secret,
                                 const ObjStoreOptions& options) {
    return new ZelHdfsStore(access_key_id, access_key_secret, options);
}

ZelHdfsStore::ZelHdfsStore(const char* access_key_id, const char* access_key_secret,
                           const ObjStoreOptions& options)
    : options_(options) {
    if (!MorvaSDK::load()) {
        ZLOG_ERROR("Failed to load MorvaSDK");
        return;
    }
    root_uri_ = "zel://" + options_.bucket + "." + options_.endpoint;
    if (!options_.bucket_prefix.empty()) root_uri_ += "/" + options_.bucket_prefix;
    create_sdk_handles(access_key_id, access_key_secret);
    init_morvasdk("in constructor");
}

ZelHdfsStore::~ZelHdfsStore() { release_sdk_handles(); }

void ZelHdfsStore::create_sdk_handles(const char* access_key_id, const char* access_key_secret) {
    secrets_ = {access_key_secret};
    sdk_options_ = MorvaSDK::createOptions();
    MorvaSDK::setOption(sdk_options_, kHdfsSdkOptEndpoint.c_str(), options_.endpoint.c_str());
    MorvaSDK::setOption(sdk_options_, kHdfsSdkOptAccessKeyId.c_str(), access_key_id);
    MorvaSDK::setOption(sdk_options_, kHdfsSdkOptAccessKeySecret.c_str(), access_key_secret);
    apply_sdk_options();
    sdk_store_ = MorvaSDK::createStore(sdk_options_, root_uri_.c_str());
}

void ZelHdfsStore::release_sdk_handles() {
    if (sdk_store_) {
        MorvaSDK::destroyStore(sdk_store_);
        MorvaSDK::freeStore(sdk_store_);
        sdk_store_ = nullptr;
    }
    if (sdk_options_) {
        MorvaSDK::freeOptions(sdk_options_);
        sdk_options_ = nullptr;
    }
}

void ZelHdfsStore::apply_sdk_options() {
    const std::string& text = options_.hdfs_client_options;
    if (text.empty()) return;
    const auto pieces = split_string(text, ",");
    // Configuration files first, so that the string's own pairs come after them.
    for (std::string_view piece : pieces) {
        const size_t eq = piece.find('=');
        if (eq != std::string_view::npos && eq > 0 && piece.substr(0, eq) == kConfigFileKey)
            load_sdk_config_file(std::string(piece.substr(eq + 1)));
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            // Named by position: the text may hold a secret.
            ZLOG_WARN("invalid sdk option `: expected key=value format", "piece " + std::to_string(i + 1));
            continue;
        }
        const std::string key(piece.substr(0, eq));
        if (key == kConfigFileKey) continue;
        set_sdk_option(key, std::string(piece.substr(eq + 1)));
    }
}

void ZelHdfsStore::set_sdk_option(const std::string& key, const std::string& value) {
    if (kReservedSdkKeys.count(key)) {
        ZLOG_WARN("ignored reserved MorvaSDK option ` (managed internally)", key);
        return;
    }
    MorvaSDK::setOption(sdk_options_, key.c_str(), value.c_str());
    secrets_.push_back(value);
    ZLOG_INFO("applied MorvaSDK option: ` = `", key, redacted(value));
}

void ZelHdfsStore::load_sdk_config_file(const std::string& path) {
    FILE* file = fopen(path.c_str(), "re");
    if (!file) {
        ZLOG_WARN("failed to open MorvaSDK config file: `", path);
        return;
    }
    ZLOG_INFO("loading MorvaSDK config from: `", path);
    bool applying = true;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    for (size_t line_no = 1; (n = getline(&buf, &cap, file)) >= 0; ++line_no) {
        std::string_view line(buf, n);
        if (line.ends_with('\n')) line.remove_suffix(1);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || line.front() == '!') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos) continue;
            std::string_view name = line.substr(1, close - 1);
            while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
            while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
            applying = name == "morvasdk";
            continue;
        }
        if (!applying) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            // Named by place: the text may hold a secret.
            ZLOG_WARN("invalid line in sdk config file: `", path + ":" + std::to_string(line_no));
            continue;
        }
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        while (!key.empty() && is_blank(key.back())) key.remove_suffix(1);
        while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
        set_sdk_option(std::string(key), std::string(value));
    }
    free(buf);
    fclose(file);
}

void ZelHdfsStore::init_morvasdk(const char* when) {
    const std::string user = sdk_user_name();
    std::string message;
    const int code = sdk_call("init", "", [&](mrv_ctx* ctx) { MorvaSDK::init(ctx, user.c_str()); }, &message);
    const bool ok = mrv_error_code_to_posix(code) == 0;
    if (!ok) {
        ZLOG_ERROR("Morva SDK init failed `, ec: `, msg: `", when, code, without_secrets(message, secrets_));
    }
    initialised_.store(ok, std::memory_order_release);
}

void ZelHdfsStore::rebuild_store(const char* access_key_id, const char* access_key_secret) {
    release_sdk_handles();
    create_sdk_handles(access_key_id, access_key_secret);
}

void ZelHdfsStore::set_credentials(CredentialParameters&& credentials) {
    // A store whose library never loaded has no entry points to rebuild with.
    if (initialised() || !MorvaSDK::load()) return;
    ZLOG_INFO("Retrying Morva SDK init with new credentials");
    rebuild_store(credentials.access_key_id.c_str(), credentials.access_key_secret.c_str());
    init_morvasdk("after set_credentials");
}

int ZelHdfsStore::check_permission(PermOp op, const struct stat* st, unsigned uid, unsigned gid) {
    switch (op) {
        case PERM_OP_CHMOD:
        // Only root or the owner may give a file away.
        case PERM_OP_CHOWN:
            return (uid == 0 || uid == st->st_uid) ? 0 : -EPERM;
        case PERM_OP_TRUNCATE:
        case PERM_OP_FTRUNCATE:
            return uid == st->st_uid ? 0 : -EACCES;
        case PERM_OP_UTIMES:
        case PERM_OP_UNLINK:
            return check_hdfs_access(*st, W_OK, uid, gid);
    }
    return 0;
}

}  // namespace ZelFileSystem
