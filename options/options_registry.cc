/*
 * Looks up whether an option is secret and files each registered option under its category.
 */
#include "options/options_registry.h"

#include <algorithm>

// binary_search can miss names in an unsorted list, and a missed secret would count as showable.
static_assert(std::is_sorted(OptionsRegistry::kSensitiveOptions.begin(),
                             OptionsRegistry::kSensitiveOptions.end()));

bool OptionsRegistry::is_sensitive(std::string_view name) {
    return std::binary_search(kSensitiveOptions.begin(), kSensitiveOptions.end(), name);
}

OptionRegistrar::OptionRegistrar(std::string_view name, OptionsRegistry::OptionCategory category, bool hidden,
                                 bool experimental) {
    OptionsRegistry::mutable_options()[static_cast<size_t>(category)].push_back(
        {std::string(name), hidden, experimental});
}
