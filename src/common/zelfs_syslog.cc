/*
 * Opens the connection that the program's syslog lines go through.
 */
#include "src/common/zelfs_syslog.h"

#include <syslog.h>

void open_zelfs_syslog() {
    openlog("zelfs2", LOG_PID | LOG_NDELAY, LOG_USER);
}
