#pragma once
// Option values that the flag library takes by their type but that the
// mount cannot use.

// Checks log_level, the store's options (endpoint, bucket, prefix, proxy),
// metrics_ip and memory_data_cache_size as they stand after trimming and the
// prefix's normalisation; false after one line on standard error naming the
// option, its value (never a secret one) and what is wrong with it.
bool check_option_values();

// Says on standard error that a log_file_max_size below the least the log
// file takes is raised; once the log target is chosen.
void note_raised_log_file_size();
