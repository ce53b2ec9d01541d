#include "options/option_input.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "options/decimal_number.h"
#include "options/flag_file.h"
#include "options/option_validators.h"
#include "options/options_registry.h"
#include "src/common/utils.h"

namespace {

// Where a word came from: a line of a flag file, or the command line.
struct Origin {
    std::string file;
    size_t line = 0;

    std::string prefix() const {
        return file.empty() ? std::string() : escape_control_chars(file) + ":" + std::to_string(line) + ": ";
    }
};

void refuse(const Origin& origin, const std::string& text) {
    fprintf(stderr, "ERROR: %s%s\n", origin.prefix().c_str(), text.c_str());
}

// The rule a value of a whole-number type breaks, if any: the flag library
// would also read hex, a "+" and white space.
template <class T>
std::optional<std::string> decimal_refusal(const std::string& value) {
    if (parse_decimal<T>(value)) return std::nullopt;
    return decimal_rule(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

std::optional<std::string> number_refusal(const std::string& type, const std::string& value) {
    if (type == "int32") return decimal_refusal<int32_t>(value);
    if (type == "uint32") return decimal_refusal<uint32_t>(value);
    if (type == "int64") return decimal_refusal<int64_t>(value);
    if (type == "uint64") return decimal_refusal<uint64_t>(value);
    return std::nullopt;
}

// What the flag library reads for the other types, for a value it could not
// read.
std::string type_rule(const std::string& type) {
    return type == "bool" ? "must be true or false" : "must be a number";
}

std::optional<google::CommandLineFlagInfo> find_flag(const std::string& name) {
    google::CommandLineFlagInfo info;
    if (!google::GetCommandLineFlagInfo(name.c_str(), &info)) return std::nullopt;
    return info;
}

using NextWord = std::function<std::optional<std::string>()>;

// Each nested flag file takes stack; no configuration needs more levels.
constexpr size_t kMaxFlagFileDepth = 16;

using FileId = std::pair<dev_t, ino_t>;

class OptionInput {
public:
    // Sets the options of the flag file at `path`, named as the option that
    // gave it (`given_as`).
    bool load(const std::string& path, const char* given_as, const Origin& origin);
    // One option word, dashes included; `next` takes the following word for
    // a value given as a word of its own, when there is one.
    bool apply(std::string_view word, const NextWord& next, const Origin& origin);

private:
    // The flag files being read, outermost first.
    std::vector<FileId> reading_;
    // Every flag file read so far. Each is read once: files that include
    // the next one twice would double the work at every level.
    std::set<FileId> read_;
};

bool OptionInput::load(const std::string& path, const char* given_as, const Origin& origin) {
    const std::string named = std::string(given_as) + " " + escape_control_chars(path) + ": ";
    if (reading_.size() == kMaxFlagFileDepth) {
        refuse(origin, named + "flag files nest more than " + std::to_string(kMaxFlagFileDepth) + " deep");
        return false;
    }
    FlagFile file;
    std::string why;
    if (!read_flag_file(path, &file, &why)) {
        refuse(origin, named + why);
        return false;
    }
    const FileId id{file.device, file.inode};
    if (std::find(reading_.begin(), reading_.end(), id) != reading_.end()) {
        refuse(origin, named + "the flag file includes itself");
        return false;
    }
    if (!read_.insert(id).second) {
        refuse(origin, named + "the flag file was read already: each is read once");
        return false;
    }
    reading_.push_back(id);
    const bool loaded = for_each_flag_line(file.text, [&](size_t number, std::string_view line) {
        const Origin here{path, number};
        if (line.front() != '-') {
            refuse(here, "not an option: each line holds one --name=value");
            return false;
        }
        // The flag library takes values as C strings: a NUL would cut one short.
        if (line.find('\0') != std::string_view::npos) {
            refuse(here, "the line holds a NUL byte");
            return false;
        }
        return apply(
            line, [] { return std::optional<std::string>(); }, here);
    });
    reading_.pop_back();
    return loaded;
}

bool OptionInput::apply(std::string_view word, const NextWord& next, const Origin& origin) {
    word.remove_prefix(word.starts_with("--") ? 2 : 1);
    const size_t eq = word.find('=');
    std::string name(word.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(word.substr(eq + 1));
    auto flag = find_flag(name);
    if (!flag && !value && name.starts_with("no")) {
        auto negated = find_flag(name.substr(2));
        if (negated && negated->type == "bool") {
            name.erase(0, 2);
            flag = std::move(negated);
            value = "false";
        }
    }
    if (!flag) {
        refuse(origin, "unknown option --" + escape_control_chars(name));
        return false;
    }
    if (!value && flag->type == "bool") value = "true";
    if (!value) value = next();
    if (!value) {
        refuse(origin, "--" + name + " needs a value");
        return false;
    }
    if (name == "flagfile") return load(*value, "--flagfile", origin);

    auto why = number_refusal(flag->type, *value);
    if (!why) {
        take_refusal_reason();
        if (!google::SetCommandLineOption(name.c_str(), value->c_str()).empty()) return true;
        why = take_refusal_reason();
        if (why->empty()) why = type_rule(flag->type);
    }
    refuse(origin, name + " " + shown_option_value(name, *value) + ": " + *why);
    return false;
}

}  // namespace

std::string shown_option_value(const std::string& name, const std::string& value) {
    if (OptionsRegistry::is_sensitive(name)) return "(value not shown)";
    if (value.empty()) return "\"\"";
    return escape_control_chars(value);
}

bool refuse_option_value(const std::string& name, const std::string& value, std::string_view why) {
    fprintf(stderr, "ERROR: %s %s%.*s\n", name.c_str(), shown_option_value(name, value).c_str(),
            static_cast<int>(why.size()), why.data());
    return false;
}

bool parse_options(const std::string& conf, std::vector<std::string>* args) {
    OptionInput input;
    if (!conf.empty() && !input.load(conf, "--conf", {})) return false;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args->size(); ++i) {
        const std::string& word = (*args)[i];
        if (word == "--") {
            rest.insert(rest.end(), args->begin() + static_cast<std::ptrdiff_t>(i) + 1, args->end());
            break;
        }
        if (word.size() < 2 || word[0] != '-') {
            rest.push_back(word);
            continue;
        }
        const NextWord next = [&]() -> std::optional<std::string> {
            if (i + 1 < args->size()) return (*args)[++i];
            return std::nullopt;
        };
        if (!input.apply(word, next, {})) return false;
    }
    *args = std::move(rest);
    return true;
}

bool check_required_options() {
    std::vector<google::CommandLineFlagInfo> flags;
    google::GetAllFlags(&flags);
    // Setting a default to itself runs its check but marks it given; the
    // saver puts that back.
    google::FlagSaver saver;
    for (const auto& flag : flags) {
        if (!flag.is_default || !flag.has_validator_fn) continue;
        if (google::SetCommandLineOption(flag.name.c_str(), flag.default_value.c_str()).empty()) {
            take_refusal_reason();
            fprintf(stderr, "ERROR: --%s must be given\n", flag.name.c_str());
            return false;
        }
    }
    return true;
}
