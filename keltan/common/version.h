#pragma once
// Dotted version comparison (kernel releases, library versions).

#include <string_view>

// Sets `result` negative, zero or positive as `a` is older than, equal to or
// newer than `b`, and returns 0; returns -1 when a component is not numeric.
int version_compare(std::string_view a, std::string_view b, int& result);

// Compares the running kernel's release with `version` as version_compare
// does, the kernel being `a`; logs and returns -1 when it cannot.
int kernel_version_compare(std::string_view version, int& result);
