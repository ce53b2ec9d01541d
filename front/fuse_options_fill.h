#pragma once
// The bridge's settings from the mount options. May set sync_upload when
// close_to_open asks for it.

#include "front/fuse_ll_options.h"

FuseLLOptions fill_fuse_ll_options();
