/*
 * Resolves at most 16 frames, innermost first, into symbol strings and logs them; deeper callers
 * are dropped.
 */
#include "keltan/common/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>

#include "keltan/common/alog.h"

void print_stacktrace() {
    void* frames[16];
    int n = backtrace(frames, 16);
    char** symbols = backtrace_symbols(frames, n);
    if (!symbols) return;
    for (int i = 0; i < n; ++i) LOG_DEBUG("`", symbols[i]);
    free(symbols);
}
