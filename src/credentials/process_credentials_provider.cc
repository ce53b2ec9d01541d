/*
 * Fetches credentials by running the user's command and reading the JSON document it prints. The
 * constructor splits the command line once; each fetch then runs the words under a time and output
 * limit, parses the output, checks the credentials and only then fills the caller's outputs.
 * Scheduling and retries come from the base class, which sees any nonzero result as a failed
 * attempt.
 */
#include "src/credentials/process_credentials_provider.h"

#include <wordexp.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/credentials/credentials_parser.h"
#include "store/credential_check.h"

namespace ZelFileSystem {

namespace {

// What wordexp refused in a command line; the line itself may hold a secret.
const char* split_error(int r) {
    // The splitter's result is a negated wordexp code, hence the sign change before the
    // comparison.
    switch (-r) {
        case WRDE_BADCHAR:
            return "one of | & ; < > ( ) { } or a newline outside quotes";
        case WRDE_BADVAL:
            return "an undefined shell variable";
        case WRDE_CMDSUB:
            return "a command substitution";
        case WRDE_SYNTAX:
            return "a syntax error such as an unmatched quote";
        default:
            return "out of memory";
    }
}

}  // namespace

ProcessCredentialsProvider::ProcessCredentialsProvider(std::string_view command_line, uint64_t interval)
    : CredentialsProvider(interval), command(command_line) {
    int r = split_command_tokens(command, command_tokens);
    if (r != 0) {
        // Words split off before the error must not remain, because an empty list is what makes
        // every later fetch fail.
        command_tokens.clear();
        ZLOG_ERROR("Failed to split the credential command: it holds `", split_error(r));
    }
}

// The order of the tests sets the wording: a start error comes first, then the time and size
// limits, then a signal, so a run stopped at a limit is reported by that limit even if a signal
// ended it. A result of 3 with 42 bytes of error text gives "exit status 3, stderr: 42 bytes".
std::string ProcessCredentialsProvider::failure_text(int r, const ProcessEnd& end, size_t error_bytes) {
    std::string why;
    if (end.start_errno == ENOENT) {
        why = "command not found";
    } else if (end.start_errno != 0) {
        why = std::string("cannot be started: ") + strerror(end.start_errno);
    } else if (r == -ETIMEDOUT) {
        why = "no answer within " + std::to_string(kTimeLimitSec) + " s";
    } else if (r == -ENOMEM) {
        why = "output larger than " + std::to_string(kMaxOutputBytes) + " bytes";
    } else if (end.signal != 0) {
        why = std::string("ended by signal ") + std::to_string(end.signal) + " (" + strsignal(end.signal) + ")";
    } else if (r > 0) {
        why = "exit status " + std::to_string(r);
    } else {
        why = "cannot be started";
    }
    // The command's error text may repeat the secrets it handles: only its length.
    if (error_bytes != 0) why += ", stderr: " + std::to_string(error_bytes) + " bytes";
    return why;
}

int ProcessCredentialsProvider::get_credentials(CredentialParameters& out, int64_t& expiration) {
    // This check also protects program(), which takes the first word and needs the list not to be
    // empty.
    if (command_tokens.empty()) return -EINVAL;
    std::string output, errors;
    ProcessEnd end;
    int r = run_process_safe(command_tokens, output, errors, kMaxOutputBytes, kTimeLimitSec, &end);
    if (r != 0) {
        ZLOG_ERROR("Failed to run command '`': `", program(), failure_text(r, end, errors.size()));
        return r;
    }
    std::map<std::string, std::string> doc;
    std::string why;
    r = CredentialsParser::from_json(output, doc, &why);
    if (r != 0) {
        ZLOG_ERROR("failed to parse credential from cmd: '`': `", program(), why);
        return r;
    }
    CredentialParameters fetched = CredentialsParser::to_credentials(doc);
    r = keltan::objstore_from_keltan::check_credentials(fetched, "credential command '" + program() + "'");
    if (r != 0) return r;
    const std::string& expiry = doc[std::string(CredentialsParser::kExpiration)];
    ZLOG_INFO("Success to get credential, expiration: `", expiry);
    out = std::move(fetched);
    // No Expiration gives -1, which ends the expiry-driven schedule after this fetch; a date that
    // cannot be read gives 0, which keeps a fetch due at each poll.
    expiration = expiry.empty() ? -1 : CredentialsParser::expiration_to_time(expiry);
    return 0;
}

CredentialsProvider* new_process_creds_provider(std::string_view command, uint64_t refresh_interval) {
    return new ProcessCredentialsProvider(command, refresh_interval);
}

}  // namespace ZelFileSystem
