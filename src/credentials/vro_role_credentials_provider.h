#pragma once
// Role credentials from the instance-metadata service: a short-lived token,
// then the role's credential document read with it.

#include <string>
#include <string_view>

#include "src/credentials/credentials_provider.h"

namespace ZelFileSystem {

// The instance-metadata endpoint's link-local address.
#define ZELFS_HVX_METADATA_HOST "169.254.169.254"
inline constexpr std::string_view kVroUrlBase = "http://" ZELFS_HVX_METADATA_HOST "/latest/meta-data/vro/security-credentials/";
inline constexpr std::string_view kHVXMetadataTokenUrl = "http://" ZELFS_HVX_METADATA_HOST "/latest/api/token";
#undef ZELFS_HVX_METADATA_HOST
inline constexpr std::string_view kHVXMetadataTokenPath = "/latest/api/token";
inline constexpr std::string_view kHVXMetadataTokenHeaderTTL = "X-drovik-hvx-metadata-token-ttl-seconds";
inline constexpr std::string_view kHVXMetadataTokenDefaultTTL = "180";
inline constexpr std::string_view kHVXMetadataTokenHeader = "X-drovik-hvx-metadata-token";

class VroRoleCredentialsProvider : public CredentialsProvider {
public:
    // Token and document are refused beyond this size.
    static constexpr uint64_t kMaxBodyBytes = 1 << 20;
    static constexpr uint64_t kRequestTimeoutUs = 10'000'000;

    // A role text that begins with "http://" is the document's full URL; the
    // token is then asked for at that URL's origin, so that it goes nowhere
    // else. Any other text is a role name, escaped into the endpoint's path.
    explicit VroRoleCredentialsProvider(std::string_view role);

    // Must run on a keltan thread.
    int get_credentials(CredentialParameters& out, int64_t& expiration) override;

    std::string url;
    std::string token_url;
};

}  // namespace ZelFileSystem
