#pragma once
// The one place that picks the libfuse low-level API version for the program.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
