/*
 * Finds a mount's device by scanning the process's mountinfo, then writes the new read-ahead to
 * that device's entry in sysfs. The unescaped mount point field is compared whole with the given
 * path, so the path must be spelled as the kernel shows it.
 */
#include "front/mount_read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Mountinfo writes space, tab, newline and backslash in paths as three octal
// digits after a backslash.
std::string unescape_mountinfo_path(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits
        // after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t at = 0; at < line.size();) {
        const size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

}  // namespace

std::string mount_device_of(std::string_view mountinfo, std::string_view mountpoint) {
    std::string device;
    // Runs on after a match: a later line for the same path is the newer mount and replaces the
    // device found before.
    for (size_t at = 0; at < mountinfo.size();) {
        const size_t end = std::min(mountinfo.find('\n', at), mountinfo.size());
        const std::vector<std::string_view> fields = split_spaces(mountinfo.substr(at, end - at));
        at = end + 1;
        // ID, parent ID, major:minor, root, mount point, ...
        if (fields.size() > 4 && unescape_mountinfo_path(fields[4]) == mountpoint) device = fields[2];
    }
    return device;
}

int set_mount_read_ahead(const std::string& mountpoint, uint64_t bytes) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::stringstream text;
    text << mountinfo.rdbuf();
    const std::string device = mount_device_of(text.str(), mountpoint);
    if (device.empty()) return ENOENT;
    std::ofstream setting("/sys/class/bdi/" + device + "/read_ahead_kb");
    // A stream need not set errno, so a fixed code stands in for zero and a failure never returns
    // 0.
    if (!setting) return errno ? errno : EACCES;
    // The setting is in KiB and the division rounds down: 1048576 bytes writes 1024, 1000 bytes
    // writes 0. The flush makes a refused write show in the stream before it is tested.
    setting << bytes / 1024 << std::flush;
    return setting ? 0 : (errno ? errno : EIO);
}
