#!/usr/bin/env bash
# Aggregate throughput of zelsim for 8 MiB ranged GETs over parallel keep-alive
# connections, measured with curl on loopback.
# Usage: bench/zelsim_ranged_get.sh [connections=8] [requests per connection=32]
set -euo pipefail
cd "$(dirname "$0")/.."
connections=${1:-8}
per_connection=${2:-32}
range=$((8 << 20))
object_size=$((64 << 20))

work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
(cd tools/zelsim && exec python3 -m zelsim --anonymous --bucket bench --data-dir "$work/data") >"$work/out" 2>"$work/err" &
server=$!
for _ in $(seq 100); do grep -q ready "$work/out" && break; sleep 0.1; done
port=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$work/out")
[[ -n $port ]] || { cat "$work/err"; exit 1; }
url=http://bench.zel.test/object

head -c "$object_size" /dev/urandom >"$work/object"
curl -sf -x "127.0.0.1:$port" -X PUT --data-binary @"$work/object" "$url" -o /dev/null

# One curl per connection; each reuses its connection for all its requests,
# reading a different 8 MiB range of the object each time.
for c in $(seq 0 $((connections - 1))); do
  : >"$work/config.$c"
  for r in $(seq 0 $((per_connection - 1))); do
    start=$((((c + r) % (object_size / range)) * range))
    printf 'url = "%s"\noutput = "/dev/null"\nheader = "Range: bytes=%d-%d"\n' "$url" "$start" $((start + range - 1)) >>"$work/config.$c"
  done
done
begin=$(date +%s.%N)
for c in $(seq 0 $((connections - 1))); do
  curl -sf -x "127.0.0.1:$port" -K "$work/config.$c" -w '%{http_code} %{size_download}\n' >"$work/sizes.$c" &
done
wait $(jobs -p | grep -v "^$server$")
end=$(date +%s.%N)

total=$((connections * per_connection * range))
served=0
while read -r code size; do
  [[ $code == 206 ]] && served=$((served + size))
done < <(cat "$work"/sizes.*)
[[ $served == "$total" ]] || { echo "only $served of $total bytes came back as 206 answers" >&2; exit 1; }
awk -v b="$begin" -v e="$end" -v t="$total" -v c="$connections" -v n="$per_connection" 'BEGIN {
  s = e - b; printf "zelsim ranged GET 8 MiB x %d over %d connections: %.0f MB/s (%.2f s, %d MiB)\n", n, c, t / s / 1e6, s, t / 1048576 }'
