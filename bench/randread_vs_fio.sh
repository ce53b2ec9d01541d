#!/usr/bin/env bash
# The body of the random-read comparisons with fio: 4 KiB random reads with
# O_DIRECT at queue depth 32 on a 1 GiB file, by the named benchmark binary's
# qd32 case (which finds the file in the named environment variable) and by
# fio's libaio engine. Prints both rates and their ratio.
#   bench/randread_vs_fio.sh BINARY ENV_VAR LABEL FILE
# Environment: BUILD (build folder, default build-bench), RUNTIME (seconds per
# side, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$1 env_var=$2 label=$3 file=$4
build=${BUILD:-build-bench}
runtime=${RUNTIME:-10}
size=$((1 << 30))

command -v fio >/dev/null || { echo "fio is not installed" >&2; exit 1; }
scripts/build "$build" -DZELFS_BENCH=ON -- "$binary" >/dev/null

# Written data, not a sparse file: holes would be read without any disk I/O.
mkdir -p "$(dirname "$file")"
if [[ ! -f $file || $(stat -c %s "$file") -ne $size ]]; then
  echo "writing $file ($size bytes)..." >&2
  fio --name=prepare --filename="$file" --size=$size --rw=write --bs=1M --direct=1 \
    --ioengine=libaio --iodepth=8 --output=/dev/null
fi

# The runtime logs to standard output, so the figures go to a file of their own.
keltan_out=$(mktemp)
trap 'rm -f "$keltan_out"' EXIT
env "$env_var=$file" "$build/bench/$binary" --benchmark_filter=qd32 --benchmark_min_time="$runtime" \
  --benchmark_out="$keltan_out" --benchmark_out_format=json >/dev/null 2>&1
keltan_json=$(cat "$keltan_out")
fio_json=$(fio --name=randread --filename="$file" --size=$size --ioengine=libaio --iodepth=32 --direct=1 \
  --rw=randread --bs=4k --runtime="$runtime" --time_based --output-format=json)

python3 - "$keltan_json" "$fio_json" "$label" <<'PY'
import json, sys
keltan = json.loads(sys.argv[1])["benchmarks"][0]
if keltan.get("error_occurred"):
    sys.exit("keltan: " + keltan.get("error_message", "failed"))
keltan_iops = keltan["items_per_second"]
fio_iops = json.loads(sys.argv[2])["jobs"][0]["read"]["iops"]
label = sys.argv[3]
print(f"{label:<21}: {keltan_iops:12.0f} IOPS")
print(f"{'fio libaio':<21}: {fio_iops:12.0f} IOPS")
print(f"{'ratio keltan/fio':<21}: {keltan_iops / fio_iops:12.2f}x")
PY
