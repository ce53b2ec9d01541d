#pragma once
// The admin socket is made early in the start-up and removed at teardown,
// while libfuse's handlers, which end the session on SIGHUP, SIGINT and
// SIGTERM, are in place only as long as the session. Outside that time these
// signals end the process by their default action; the guard's handlers
// remove the socket first, so that a mount stopped in its start-up leaves no
// socket behind.

#include <string>

// From now on, while libfuse's handlers are not in place, the three signals
// remove `path` before they end the process; nothing for an empty path.
void guard_admin_socket(const std::string& path);
// Their default action again, once the socket is gone.
void unguard_admin_socket();

// libfuse installs its handlers only over the default action: the guard steps
// aside before and comes back after them. Call with every signal blocked.
void pause_admin_socket_guard();
void resume_admin_socket_guard();
