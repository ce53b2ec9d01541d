#pragma once
// Points the program's and the runtime's log lines at the target chosen from
// log_dir: syslog, standard output or a file in the user's log directory.
void setup_mount_logging();
