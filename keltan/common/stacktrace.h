#pragma once

// Logs the calling thread's call stack at DEBUG, one frame per line.
void print_stacktrace();
