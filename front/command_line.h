#pragma once
// The pieces of the command line that the mount start-up shares with main:
// the fstab form, the file-system name shown by the kernel, the mount help and
// the hiding of secrets given as arguments.

#include <string>
#include <string_view>
#include <vector>

// The pieces of an fstab option list, between the commas that are not
// written "\," (a comma inside a value), as they stand in `list`.
std::vector<std::string_view> split_option_list(std::string_view list);

// The `mount` command line equivalent to the fstab form
// "zelfs2 BUCKET MOUNTPOINT -o OPTIONS", without the program name; a "\,"
// in an option's value becomes a comma.
std::vector<std::string> parse_fstab(int argc, const char* const* argv);

// True when the five arguments are in fstab form.
bool is_fstab_form(int argc, const char* const* argv);

// "Command: " line of the fstab form, control characters escaped, with the
// values of secret options, and of keys that are no options, written as
// "***", and so is every piece that is no option after a secret option.
std::string fstab_command_line(int argc, const char* const* argv);

// False, after one line on standard error, when a piece of the fstab option
// list that is no option follows a secret option: a comma left unescaped in
// the secret's value may have cut it off. The piece is not shown.
bool check_fstab_secret_values(std::string_view option_list);

// bucket.host:/prefix, the scheme and surrounding slashes of the endpoint
// dropped.
std::string build_fsname(std::string_view bucket, std::string_view endpoint, std::string_view prefix);

// `text` cut into lines of at most `width` characters, at the last space that
// fits or else inside a word; the spaces at the cuts are dropped.
std::vector<std::string_view> wrap_help_text(std::string_view text, size_t width);

void do_show_mount_help();

// Overwrites, in place, the values of secret options among the arguments
// (--name=value, --name value, and name=value pieces of an fstab option list,
// commas written "\," included, and the pieces that are no option after a
// secret one), so that the process's command line no longer shows them.
void scrub_secret_args(int argc, char** argv);
