#include "src/credentials/process_credentials_provider.h"

#include <cerrno>
#include <map>

#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/credentials/credentials_parser.h"

namespace ZelFileSystem {

ProcessCredentialsProvider::ProcessCredentialsProvider(std::string_view command_line, uint64_t interval)
    : CredentialsProvider(interval), command(command_line) {
    int r = split_command_tokens(command, command_tokens);
    if (r != 0) {
        command_tokens.clear();
        ZLOG_ERROR("Failed to split the credential command with r `", r);
    }
}

int ProcessCredentialsProvider::get_credentials(CredentialParameters& out, int64_t& expiration) {
    if (command_tokens.empty()) return -EINVAL;
    std::string output, errors;
    int r = run_process_safe(command_tokens, output, errors, kMaxOutputBytes, kTimeLimitSec);
    if (r != 0) {
        // The command's error text may repeat the secrets it handles.
        ZLOG_ERROR("Failed to run command '`' with r `, stderr: ` bytes", program(), r, errors.size());
        return r;
    }
    std::map<std::string, std::string> doc;
    r = CredentialsParser::from_json(output, doc);
    if (r != 0) {
        ZLOG_ERROR("failed to parse credential from cmd: '`', error: `", program(), r);
        return r;
    }
    const std::string& expiry = doc[std::string(CredentialsParser::kExpiration)];
    ZLOG_INFO("Success to get credential, expiration: `", expiry);
    out = CredentialsParser::to_credentials(doc);
    expiration = expiry.empty() ? -1 : CredentialsParser::expiration_to_time(expiry);
    return 0;
}

CredentialsProvider* new_process_creds_provider(std::string_view command, uint64_t refresh_interval) {
    return new ProcessCredentialsProvider(command, refresh_interval);
}

}  // namespace ZelFileSystem
