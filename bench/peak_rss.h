#pragma once
// Peak resident memory of the benchmark process, measured from a chosen
// point: reset the kernel's high-water mark, run the case, read VmHWM.

#include <fstream>
#include <string>

inline void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

inline double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}
