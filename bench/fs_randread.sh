#!/usr/bin/env bash
# 4 KiB random-read IOPS with O_DIRECT at queue depth 32 on a 1 GiB file: the
# libaio file adaptor (32 keltan threads on one vCPU) against fio's libaio
# engine on the same file. Prints both rates and their ratio.
#   bench/fs_randread.sh [FILE]     (default /tmp/zelfs_fs_bench.dat)
# Environment: BUILD (build folder, default build-bench), RUNTIME (seconds per
# side, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
file=${1:-/tmp/zelfs_fs_bench.dat}
build=${BUILD:-build-bench}
runtime=${RUNTIME:-10}
size=$((1 << 30))

command -v fio >/dev/null || { echo "fio is not installed" >&2; exit 1; }
scripts/build "$build" -DZELFS_BENCH=ON -- fs_bench >/dev/null

# Written data, not a sparse file: holes would be read without any disk I/O.
if [[ ! -f $file || $(stat -c %s "$file") -ne $size ]]; then
  echo "writing $file ($size bytes)..." >&2
  fio --name=prepare --filename="$file" --size=$size --rw=write --bs=1M --direct=1 \
    --ioengine=libaio --iodepth=8 --output=/dev/null
fi

# The runtime logs to standard output, so the figures go to a file of their own.
keltan_out=$(mktemp)
trap 'rm -f "$keltan_out"' EXIT
FS_BENCH_FILE=$file "$build/bench/fs_bench" --benchmark_min_time="$runtime" \
  --benchmark_out="$keltan_out" --benchmark_out_format=json >/dev/null 2>&1
keltan_json=$(cat "$keltan_out")
fio_json=$(fio --name=randread --filename="$file" --size=$size --ioengine=libaio --iodepth=32 --direct=1 \
  --rw=randread --bs=4k --runtime="$runtime" --time_based --output-format=json)

python3 - "$keltan_json" "$fio_json" <<'PY'
import json, sys
keltan = json.loads(sys.argv[1])["benchmarks"][0]
if keltan.get("error_occurred"):
    sys.exit("keltan: " + keltan.get("error_message", "failed"))
keltan_iops = keltan["items_per_second"]
fio_iops = json.loads(sys.argv[2])["jobs"][0]["read"]["iops"]
print(f"keltan libaio adaptor: {keltan_iops:12.0f} IOPS")
print(f"fio libaio           : {fio_iops:12.0f} IOPS")
print(f"ratio keltan/fio     : {keltan_iops / fio_iops:12.2f}x")
PY
