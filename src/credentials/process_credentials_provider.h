#pragma once
// Credentials printed by a command of the user's as a JSON credential document.

#include <string>
#include <string_view>
#include <vector>

#include "src/common/utils.h"
#include "src/credentials/credentials_provider.h"

namespace ZelFileSystem {

class ProcessCredentialsProvider : public CredentialsProvider {
public:
    static constexpr size_t kMaxOutputBytes = 1 << 20;
    static constexpr int kTimeLimitSec = 10;

    // A command line that cannot be split leaves no words: every fetch fails.
    ProcessCredentialsProvider(std::string_view command, uint64_t refresh_interval);

    int get_credentials(CredentialParameters& out, int64_t& expiration) override;

    // What the messages name: the arguments may carry a secret, the program not.
    const std::string& program() const { return command_tokens.front(); }

    // Why a run with the result `r` failed, in words.
    static std::string failure_text(int r, const ProcessEnd& end, size_t error_bytes);

    std::string command;
    std::vector<std::string> command_tokens;
};

}  // namespace ZelFileSystem
