#pragma once
// Logs every mount option's effective value at start-up, secrets left out.

void dump_mount_options();
