#pragma once
// Sets the mount options from flag files and the command line, in the flag
// library's syntax, and refuses with one line on standard error that says
// why: an unknown option (named, its value not shown), a value its check
// refuses (with the rule it breaks; a secret option's value never shown), a
// flag file that is not a regular file, that includes itself, that was read
// already or that nests too deep. A refusal in a flag file names the file and
// the line.

#include <string>
#include <string_view>
#include <vector>

// Sets the options of the flag file `conf`, given as `--conf` (none when
// empty), then those among `args` ("--name=value", "--name value", "--name"
// and "--noname" for a switch, "-name" alike, "--flagfile=FILE"; "--" ends
// them), so that the command line wins, and leaves the other words in
// `args`, in order. Flag files nest at most 16 deep and each is read once.
// False after the message of the first refusal.
bool parse_options(const std::string& conf, std::vector<std::string>* args);

// False, after naming it, when an option that must be given was not.
bool check_required_options();

// An option's value as a message shows it: control characters escaped, an
// empty one as "", a secret option's never ("(value not shown)").
std::string shown_option_value(const std::string& name, const std::string& value);

// Says on standard error that option `name` cannot take `value`: "ERROR: ",
// the name, the value as shown_option_value shows it, then `why`, which
// brings its own separator (": the port must be ..."). False, to return.
bool refuse_option_value(const std::string& name, const std::string& value, std::string_view why);
