#pragma once
// Kept apart from the log statements: <syslog.h> defines LOG_INFO as well.

// Opens the system log for the program: ident "zelfs2", the process id in
// every record, the connection made at once, facility user.
void open_zelfs_syslog();
