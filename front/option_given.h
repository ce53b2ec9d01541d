#pragma once
// Several start-up rules apply only to options the user left alone.

#include <gflags/gflags.h>

inline bool option_given(const char* name) { return !google::GetCommandLineFlagInfoOrDie(name).is_default; }
