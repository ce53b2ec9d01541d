/*
 * Turns macros set by the build into constants for other code.
 */
#include "front/build_info.h"

const char kZelfsVersion[] = ZELFS_VERSION;
const char kZelfsCommitId[] = ZELFS_COMMIT_ID;
const char kZelfsBuildTime[] = ZELFS_BUILD_TIME;
