#!/usr/bin/env bash
# 4 KiB random cache hits with O_DIRECT at queue depth 32 on a 1 GiB media file:
# the file cache store over libaio media (32 keltan threads on one vCPU) against
# fio's libaio engine on the same file. Prints both rates and their ratio.
#   bench/disk_cache_randread.sh [FILE]     (default /tmp/zelfs_cache_bench/obj)
# Environment: BUILD (build folder, default build-bench), RUNTIME (seconds per
# side, default 10).
set -euo pipefail
exec "$(dirname "$0")/randread_vs_fio.sh" cache_bench CACHE_BENCH_FILE "keltan cache store" \
  "${1:-/tmp/zelfs_cache_bench/obj}"
