#pragma once
// What the build was made from, fixed when the build is configured.

extern const char kZelfsVersion[];
extern const char kZelfsCommitId[];  // 40 hexadecimal digits
extern const char kZelfsBuildTime[];
