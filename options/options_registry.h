#pragma once
// Presentation of the mount options: which category each belongs to, whether
// the mount help and the start-up dump show it, and which ones are never
// logged. Values are always read from the flag variables, never from here.

#include <array>
#include <string>
#include <string_view>
#include <vector>

class OptionsRegistry {
public:
    enum class OptionCategory : int {
        GeneralOptions = 0,
        FileSystemOptions,
        ZelBucketOptions,
        ZelCredentialsOptions,
        CachingOptions,
        ZelClientOptions,
        LoggingOptions,
        AdvancedOptions,
    };
    static constexpr size_t kCategoryCount = 8;

    struct OptionAttribute {
        std::string name;   // the flag's name without dashes
        bool hidden;        // left out of the help; dumped only when set
        bool experimental;  // left out of the help; dumped in its own group
    };
    using Categories = std::array<std::vector<OptionAttribute>, kCategoryCount>;

    static constexpr std::array<std::string_view, kCategoryCount> kCategoryNames{
        "GeneralOptions", "FileSystemOptions", "ZelBucketOptions", "ZelCredentialsOptions",
        "CachingOptions", "ZelClientOptions",  "LoggingOptions",   "AdvancedOptions"};

    // Options whose values are secret: never logged, blanked from the
    // process's arguments and hidden in the fstab form's echo; in sorted
    // order. SDK client options carry tokens; a proxy carries a password; a
    // credential command may carry a token among its arguments.
    static constexpr std::array<std::string_view, 5> kSensitiveOptions{
        "credential_process", "http_proxy", "zel_access_key_id", "zel_access_key_secret", "zel_hdfs_client_options"};
    static bool is_sensitive(std::string_view name);

    // Every registered option, by category, each in registration order.
    static const Categories& options() { return mutable_options(); }

private:
    friend class OptionRegistrar;
    // Built on first use, so a registrar running during static initialisation
    // never meets a container that is not constructed yet.
    static Categories& mutable_options();
};

// One per registered option, defined right after the option's flag.
class OptionRegistrar {
public:
    OptionRegistrar(std::string_view name, OptionsRegistry::OptionCategory category, bool hidden,
                    bool experimental);
};
