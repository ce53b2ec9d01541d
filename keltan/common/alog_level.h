#pragma once
// Log levels and the level cells of the log line.

enum : unsigned { ALOG_DEBUG = 0, ALOG_INFO, ALOG_WARN, ALOG_ERROR, ALOG_FATAL, ALOG_TEMP, ALOG_AUDIT };

// The level cells of the line, 10 characters each, indexed by level * 10.
inline constexpr char log_level_cells[] =
    "|DEBUG|th=|INFO |th=|WARN |th=|ERROR|th=|FATAL|th=|TEMP |th=|AUDIT|th=";
inline constexpr unsigned kLogLevelCellLen = 10;
