/*
 * Scans the three credential texts in turn and stops at the first one with a control character, so
 * a single error line is logged even if several are bad.
 */
#include "store/credential_check.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "src/common/utils.h"
#include "src/common/zelfs_log.h"

namespace keltan::objstore_from_keltan {

int check_credentials(const CredentialParameters& credentials, std::string_view source) {
    const std::pair<const char*, const std::string*> members[] = {
        {"access key id", &credentials.access_key_id},
        {"access key secret", &credentials.access_key_secret},
        {"security token", &credentials.security_token},
    };
    for (const auto& [name, value] : members) {
        // An empty member passes, as any_of over no characters is false; whether a member is
        // required is not decided here.
        if (std::any_of(value->begin(), value->end(), is_control_char))
            ZLOG_ERROR_RETURN(EINVAL, -EINVAL,
                              "Refused the credentials from `: the ` holds a control character", source,
                              name);
    }
    return 0;
}

}  // namespace keltan::objstore_from_keltan
