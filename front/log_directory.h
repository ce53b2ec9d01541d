#pragma once
// The directory the log file goes to: checked before the mount starts and
// held open from then on, so that nobody but root and the mount's user can
// place the log file or redirect it, at start or at a later rotation.

#include <string>

// Opens log_dir and the user's directory in it (made 0700 when missing) with
// the checks of checked_dir.h; false after one line on standard error naming
// the directory and what is wrong with it. The user's directory must be the
// mount's user's own, no link, and writable by nobody else.
bool open_user_log_dir(const std::string& log_dir);

// The checked user directory, open for the life of the process; -1 until
// open_user_log_dir succeeded.
int user_log_dir_fd();
