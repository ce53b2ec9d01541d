#pragma once
// The kernel keeps a FUSE mount's read-ahead at its default (128 KiB) whatever
// the init reply asks for; only the backing device's setting raises it, and
// only root may change that. These find the mount's device and set it.

#include <cstdint>
#include <string>
#include <string_view>

// The "major:minor" of the last mount at `mountpoint` in a mountinfo text
// (the format of /proc/self/mountinfo), or empty when none is there.
std::string mount_device_of(std::string_view mountinfo, std::string_view mountpoint);

// Sets the read-ahead of the mount at `mountpoint` to `bytes`: 0, or an errno
// value when the device or its setting cannot be reached.
int set_mount_read_ahead(const std::string& mountpoint, uint64_t bytes);
