/*
 * Walks the option registry, collects names and values into a plain and an experimental list, then
 * logs the plain ones first.
 */
#include "front/option_dump.h"

#include <gflags/gflags.h>

#include <string>
#include <utility>
#include <vector>

#include "options/options_registry.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"

void dump_mount_options() {
    std::vector<std::pair<std::string, std::string>> plain, experimental;
    for (const auto& category : OptionsRegistry::options()) {
        for (const auto& option : category) {
            // Secrets are dropped before their value is fetched, so none reaches the lists.
            if (OptionsRegistry::is_sensitive(option.name)) continue;
            // Ends the program when no flag has this name, so each registry entry needs a flag
            // defined under the same name.
            const auto info = google::GetCommandLineFlagInfoOrDie(option.name.c_str());
            // A hidden option is logged only once it has been set.
            if (option.hidden && info.is_default) continue;
            // Escaped as in the error lines: a line end in a value would start
            // a log line of its own.
            (option.experimental ? experimental : plain)
                .emplace_back(option.name, escape_control_chars(info.current_value));
        }
    }
    ZLOG_INFO("Mount options: ");
    for (const auto& [name, value] : plain) ZLOG_INFO("Add mount option: --`=`", name, value);
    for (const auto& [name, value] : experimental) ZLOG_INFO("Add mount option(experimental): --`=`", name, value);
}
