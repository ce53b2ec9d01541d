#pragma once
// Why a mount failed to start, told on the console and not only in the log:
// the first ERROR line of the start-up, which the daemon sends to the
// starting process after its status byte.

#include <string>
#include <string_view>

// From now on the message of the first ERROR (or FATAL) line that the
// program logs is kept as the reason. Called once logging is set up.
void keep_first_error_line();
// Keeps `reason` unless one is kept already; for failures that cannot be
// logged.
void note_failure_reason(std::string_view reason);
// The reason kept; empty when none.
std::string failure_reason();

// Writes the status byte to the starting process, followed after a failure
// by the reason on one line; nothing in the foreground, where no process
// waits.
void send_status(int status_fd, char status);
