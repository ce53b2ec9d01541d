#pragma once
// The bridge's settings from the mount options. May set sync_upload when
// close_to_open asks for it.

#include "front/fuse_ll.h"
#include "front/fuse_ll_options.h"

FuseLLOptions fill_fuse_ll_options();

// Sets the bridge up for the mount's file system: the filled options, the
// file system, and in HDFS mode the extended-attribute and lock operations.
void parse_fuse_options(IFileSystemFuseLL* fs);
