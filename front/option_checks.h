#pragma once
// Option values that the flag library takes by their type but that the
// mount cannot use.

// Checks log_level, zel_endpoint and zel_bucket_prefix as they stand after
// trimming and the prefix's normalisation; false after one line on standard
// error naming the value and what is wrong with it.
bool check_option_values();
