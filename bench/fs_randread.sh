#!/usr/bin/env bash
# 4 KiB random-read IOPS with O_DIRECT at queue depth 32 on a 1 GiB file: the
# libaio file adaptor (32 keltan threads on one vCPU) against fio's libaio
# engine on the same file. Prints both rates and their ratio.
#   bench/fs_randread.sh [FILE]     (default /tmp/zelfs_fs_bench.dat)
# Environment: BUILD (build folder, default build-bench), RUNTIME (seconds per
# side, default 10).
set -euo pipefail
exec "$(dirname "$0")/randread_vs_fio.sh" fs_bench FS_BENCH_FILE "keltan libaio adaptor" \
  "${1:-/tmp/zelfs_fs_bench.dat}"
