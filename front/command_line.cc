/*
 * Translates the fstab form of the command line into the ordinary mount form, prints the mount
 * help, and keeps secret option values out of logs and out of argv. The fstab functions share
 * split_option_list(), whose pieces are views that still hold their escapes. piece_secrecy() then
 * decides for each piece how much may be seen, and the logged command line, the check for cut-off
 * secrets and the scrubbing of argv all follow it. Scrubbing destroys the values in argv, so it
 * has to come after they have been copied.
 */
#include "front/command_line.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "options/options_registry.h"
#include "src/common/utils.h"

namespace {

// fstab options that mean nothing to this program.
const std::set<std::string_view>& kIgnoredOptions() {
    static const std::set<std::string_view> names{"auto", "noauto", "user",  "nouser", "users", "_netdev",
                                                  "nofail", "dev",  "nodev", "suid",   "nosuid", "rw"};
    return names;
}

// A piece without "=" is its own key, since find() then returns npos and substr() takes
// everything.
std::string_view key_of(std::string_view piece) { return piece.substr(0, piece.find('=')); }

// A piece of an fstab option list that means nothing here.
bool is_ignored(std::string_view key) {
    return kIgnoredOptions().count(key) != 0 || (key.size() >= 2 && key.starts_with("x-"));
}

// "\," stands for a comma inside a value.
std::string unescape_commas(std::string_view piece) {
    // Only a backslash right before a comma is dropped: a\,b becomes a,b while a\b stays as it is.
    std::string out;
    for (size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] == '\\' && i + 1 < piece.size() && piece[i + 1] == ',') ++i;
        out += piece[i];
    }
    return out;
}

// Whether the fstab form takes a piece's key: an option (a switch also as
// "no" and its name), conf, or a word it ignores.
bool is_known_key(std::string_view key) {
    google::CommandLineFlagInfo info;
    if (is_ignored(key) || key == "conf" || google::GetCommandLineFlagInfo(std::string(key).c_str(), &info))
        return true;
    // Only a switch has a "no" form: noallow_other is known, but "no" before the name of a string
    // option is not.
    return key.starts_with("no") &&
           google::GetCommandLineFlagInfo(std::string(key.substr(2)).c_str(), &info) && info.type == "bool";
}

// How much of a piece of an fstab option list may be shown.
enum class PieceSecrecy { kShown, kValueHidden, kHidden };

// A secret option's value is never shown. Nor is that of a key that is no
// option, nor, after a secret option, any piece that is no option: a comma
// left unescaped in the secret's value cuts it into such pieces.
std::vector<PieceSecrecy> piece_secrecy(const std::vector<std::string_view>& pieces) {
    // With a secret option s, the list s=ab,cd=e,allow_other gives kValueHidden, kHidden, kShown:
    // cd=e may be the rest of the secret, while allow_other is an option in its own right. The
    // flag is never reset, so an unknown piece is hidden however far behind the secret it stands.
    std::vector<PieceSecrecy> secrecy;
    bool after_secret = false;
    for (auto piece : pieces) {
        const auto key = key_of(piece);
        const bool known = is_known_key(key);
        const bool secret = known && OptionsRegistry::is_sensitive(key);
        after_secret = after_secret || secret;
        if (!known && after_secret) {
            secrecy.push_back(PieceSecrecy::kHidden);
        } else if ((secret || !known) && key.size() < piece.size()) {
            // A key shorter than its piece means that there is an "=" and so a value to hide.
            secrecy.push_back(PieceSecrecy::kValueHidden);
        } else {
            secrecy.push_back(PieceSecrecy::kShown);
        }
    }
    return secrecy;
}

constexpr int kHelpNameWidth = 48;
constexpr size_t kHelpTextWidth = 70;

void print_help_option(const std::string& name) {
    const auto info = google::GetCommandLineFlagInfoOrDie(name.c_str());
    std::string text = info.description + ". Type: " + info.type + ". Default: ";
    text += info.type == "string" ? "\"" + info.default_value + "\"" : info.default_value;
    const std::string left = "--" + name;
    printf("  %-*s", kHelpNameWidth, left.c_str());
    bool first = true;
    for (auto line : wrap_help_text(text, kHelpTextWidth)) {
        // Further lines are indented by 50 columns, the two leading spaces and the padded name, so
        // they line up under the first.
        if (!first) printf("%*s", kHelpNameWidth + 2, "");
        printf("%.*s\n", static_cast<int>(line.size()), line.data());
        first = false;
    }
}

bool print_category(const std::vector<OptionsRegistry::OptionAttribute>& options, std::string_view name,
                    bool always) {
    // The header is printed just before the first visible option, so a category with only hidden
    // or experimental ones prints nothing. With `always` the caller has already printed a header
    // and none is added.
    bool header = always;
    for (const auto& option : options) {
        if (option.hidden || option.experimental) continue;
        if (!header) printf("\n%.*s:\n", static_cast<int>(name.size()), name.data());
        header = true;
        print_help_option(option.name);
    }
    return header;
}

// The secret option that `arg` names ("--name", "-name", "name", with or
// without "=value"); empty when it names none.
std::string_view secret_key(std::string_view arg) {
    while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
    // The key is a view into the bytes of `arg`, which scrub_secret_args() needs to work out where
    // the value begins.
    const auto key = key_of(arg);
    return OptionsRegistry::is_sensitive(key) ? key : std::string_view{};
}

// Overwrites in place and keeps the length, so the terminating null and the arguments behind it
// are not touched.
void blank(char* from, char* to) {
    for (; from < to; ++from) *from = '*';
}

}  // namespace

// Splits at unescaped commas and leaves the escapes in: a=1\,2,b gives a=1\,2 and b. Empty pieces
// are kept, and an empty list gives one empty piece. The pieces point into `list`, which must
// outlive them.
std::vector<std::string_view> split_option_list(std::string_view list) {
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == '\\' && i + 1 < list.size() && list[i + 1] == ',') {
            ++i;
        } else if (list[i] == ',') {
            pieces.push_back(list.substr(from, i - from));
            from = i + 1;
        }
    }
    pieces.push_back(list.substr(from));
    return pieces;
}

bool is_fstab_form(int argc, const char* const* argv) { return argc == 5 && strcmp(argv[3], "-o") == 0; }

std::vector<std::string> parse_fstab(int argc, const char* const* argv) {
    // The fstab form puts the bucket before the mount point, and the mount form takes it as an
    // option. So bkt /mnt -o allow_other,rw becomes mount /mnt --zel_bucket bkt --allow_other. At
    // least three arguments must be there.
    std::vector<std::string> out{"mount", argv[2], "--zel_bucket", argv[1]};
    if (argc < 5) return out;
    for (auto piece : split_option_list(argv[4])) {
        // Doubled or trailing commas leave empty pieces, and a piece that starts with "=" has no
        // name to make an option from.
        if (piece.empty() || piece.front() == '=' || is_ignored(key_of(piece))) continue;
        out.push_back("--" + unescape_commas(piece));
    }
    return out;
}

std::string fstab_command_line(int argc, const char* const* argv) {
    std::string line = "Command: ";
    for (int i = 0; i < argc; ++i) {
        // Index 4 is the option list in the form that is_fstab_form() accepts; the other arguments
        // are shown whole, with control characters escaped.
        if (i != 4) {
            line += escape_control_chars(argv[i]) + " ";
            continue;
        }
        const auto pieces = split_option_list(argv[i]);
        const auto secrecy = piece_secrecy(pieces);
        for (size_t j = 0; j < pieces.size(); ++j) {
            if (j != 0) line += ",";
            if (secrecy[j] == PieceSecrecy::kHidden) {
                line += "***";
            } else if (secrecy[j] == PieceSecrecy::kValueHidden) {
                line += escape_control_chars(key_of(pieces[j])) + "=***";
            } else {
                line += escape_control_chars(pieces[j]);
            }
        }
        line += " ";
    }
    return line;
}

bool check_fstab_secret_values(std::string_view option_list) {
    const auto pieces = split_option_list(option_list);
    const auto secrecy = piece_secrecy(pieces);
    for (size_t j = 0; j < pieces.size(); ++j) {
        // Refuses the list at the first piece that looks cut off a secret, because mounting would
        // use a shortened value. Only the position is reported, counted from 1.
        if (secrecy[j] != PieceSecrecy::kHidden) continue;
        fprintf(
            stderr,
            "ERROR: -o: piece %zu is no option and follows a secret option, whose value may hold a comma: "
            "write it \\, (the piece is not shown)\n",
            j + 1);
        return false;
    }
    return true;
}

std::string build_fsname(std::string_view bucket, std::string_view endpoint, std::string_view prefix) {
    if (endpoint.starts_with("https://")) {
        endpoint.remove_prefix(8);
    } else if (endpoint.starts_with("http://")) {
        endpoint.remove_prefix(7);
    }
    // With the scheme and the slashes around the host gone, bucket b, endpoint ep/ and prefix p/
    // give b.ep:/p/.
    const auto host = trim_string_view(endpoint, [](char c) { return c == '/'; });
    return std::string(bucket) + "." + std::string(host) + ":/" + std::string(prefix);
}

// Breaks at the last space that keeps a line within `width`, and cuts a longer word at the width.
// At width 7, "aaa bbb ccc" gives "aaa bbb" and "ccc", as the search includes the position just
// past the line. The lines are views into `text`. The width must be above 0, or the loop makes no
// progress.
std::vector<std::string_view> wrap_help_text(std::string_view text, size_t width) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.size();
        if (end > start + width) {
            const size_t space = text.rfind(' ', start + width);
            end = space != std::string_view::npos && space > start ? space : start + width;
        }
        lines.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(' ', end);
        if (start == std::string_view::npos) break;
    }
    return lines;
}

void do_show_mount_help() {
    printf("Usage: zelfs2 mount [MOUNTPOINT] [OPTIONS]\n\n");
    printf("Positionals:\n  %-48sTarget directory to mount to. Type: %s.\n\n", "MOUNTPOINT", "string");
    printf("GeneralOptions:\n");
    printf("  %-48sConfigure file path. Type: %s. Default: %s\n", "-c,--conf", "string", "\"\"");
    const auto& categories = OptionsRegistry::options();
    for (size_t i = 0; i < categories.size(); ++i) {
        // The names are matched to the categories by index, so both must keep the same order. The
        // first category's header was printed above, before --conf.
        print_category(categories[i], OptionsRegistry::kCategoryNames[i], i == 0);
    }
}

void scrub_secret_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        char* const end = arg + strlen(arg);
        // A whole-argument flag given without "=": its value is the next argument.
        const auto key = secret_key(arg);
        // The key reaches the end of the argument, so there is no "=". Only with a leading dash is
        // the next argument its value; a bare word that happens to be a secret option's name
        // leaves its neighbour alone.
        if (!key.empty() && key.data() + key.size() == end) {
            if (arg[0] == '-' && i + 1 < argc) blank(argv[i + 1], argv[i + 1] + strlen(argv[i + 1]));
            continue;
        }
        // A flag's value runs to the end of the argument; an fstab option
        // list holds "name=value" pieces between unescaped commas, and the
        // pieces that may be cut off a secret value.
        const std::string_view text(arg, end - arg);
        // Every argument without a leading dash is treated as an option list, wherever it stands.
        const bool list = arg[0] != '-';
        const auto pieces = list ? split_option_list(text) : std::vector{text};
        const auto secrecy = list ? piece_secrecy(pieces) : std::vector{PieceSecrecy::kShown};
        for (size_t j = 0; j < pieces.size(); ++j) {
            // Turns the read-only view back into a writable position in the argument, by its
            // offset.
            char* const from = arg + (pieces[j].data() - text.data());
            const auto piece_key = secret_key(pieces[j]);
            if (secrecy[j] == PieceSecrecy::kHidden) {
                blank(from, from + pieces[j].size());
            } else if (!piece_key.empty() && piece_key.size() < pieces[j].size()) {
                // Skips any dashes, the key and the "=", then blanks the rest: for a secret option
                // k, --k=abc becomes --k=***.
                blank(from + (piece_key.data() - pieces[j].data()) + piece_key.size() + 1,
                      from + pieces[j].size());
            }
        }
    }
}
