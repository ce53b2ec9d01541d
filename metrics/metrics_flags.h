#pragma once
// The plain flag of the metrics endpoint; it is not one of the listed options.

#include <gflags/gflags.h>

DECLARE_uint64(metrics_interval);
