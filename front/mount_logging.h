#pragma once
// Points the program's and the runtime's log lines at the target chosen from
// log_dir: syslog, standard output or a file in the user's log directory,
// opened inside the directory that open_user_log_dir checked. False when the
// log file cannot be opened; the reason is noted for the console.
bool setup_mount_logging();
