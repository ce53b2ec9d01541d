#pragma once
// The options that name what the mount talks to (endpoint, bucket, prefix,
// proxy), checked before any request: their values go into request lines,
// host names and keys.

// False after one line on standard error naming the option, its value
// (never a secret one) and what is wrong with it.
bool check_store_options();
