#!/usr/bin/env bash
# The zelfs2 mount against what the network and FUSE give, each case beside its
# anchor against the same zelsim (tmpfs data, anonymous, so curl needs no
# signature while the mount still signs) in the same run:
#   seq_read_cold  dd bs=1M of a large object through a fresh mount
#                  vs seq_read_curl_1conn: one curl GET of the whole object
#                  and vs seq_read_curl: 8 MiB ranged GETs over 8 keep-alive connections
#   first_byte     a 1-byte read of a fresh mount's first file
#                  vs first_byte_curl: a 1-byte ranged GET by a fresh curl
#   seq_read_warm  the re-read with O_DIRECT of a file held in the memory cache
#                  vs seq_read_passthrough: libfuse's passthrough_ll over a tmpfs copy
#   seq_write      cp of a tmpfs file into the mount (each write here twice, the faster counts)
#                  vs seq_write_curl_parts: curl sending the mount's multipart upload
#                  again (the same parts, as many at once, then the completion)
#                  and vs seq_write_curl: one curl -T
#   ls_10k         ls -l of a directory of many objects, at 100 and 1000 keys a page
#                  vs list_pages_curl: the same listing pages one after another
#   create_small   small files written by 1 and by 16 writers
#                  vs create_small_curl: the requests each create sent, read off
#                  zelsim's request log, with the same parallelism
# Every case mounts afresh with `zelfs2 mount -f`, so the peak RSS (VmHWM) is the
# case's own. Prints one table, with the machine and its load, and each
# case's goal against its anchor.
#   bench/mount_bench.sh [--smoke]    (--smoke: a few MiB and a few hundred objects)
# Environment: BUILD (build folder, default build-bench), ZELFS2 (a zelfs2 binary
# to measure instead of building one, e.g. an older commit's), TMPFS (a tmpfs
# folder for the data, default /dev/shm), TOTAL_MEM_LIMIT (default 2G),
# PERF_OUT (a file: the mount's perf profile during seq_read_cold, top symbols).
# Needs `scripts/setup --bench` (passthrough_ll) and root (FUSE mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-build-bench}
mem_limit=${TOTAL_MEM_LIMIT:-2G}
passthrough=$root/build-bench/tools/passthrough_ll

if [[ ${1:-} == --smoke ]]; then
  cold_mib=16 warm_mib=8 write_mib=8 list_count=300 create_count=64
else
  cold_mib=2048 warm_mib=256 write_mib=1024 list_count=10000 create_count=2000
fi
warm_cache=$((warm_mib * 2))M

[[ -x $passthrough ]] || { echo "run scripts/setup --bench first (builds $passthrough)" >&2; exit 1; }
if [[ -n ${ZELFS2:-} ]]; then
  zelfs2=$(realpath "$ZELFS2")
else
  scripts/build "$build" -- zelfs2 >/dev/null
  zelfs2=$root/$build/zelfs2
  [[ $build == /* ]] && zelfs2=$build/zelfs2
fi

work=$(mktemp -d "${TMPFS:-/dev/shm}/mount-bench.XXXXXX")
mnt=$work/mnt
mkdir -p "$mnt" "$work/data" "$work/log"
zelsim=
daemon=
cleanup() {
  if mountpoint -q "$mnt"; then umount -l "$mnt" || true; fi
  if [[ -n $daemon ]]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  if [[ -n $zelsim ]]; then kill "$zelsim" 2>/dev/null || true; wait "$zelsim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
# CPU seconds (user + system) a process has used so far.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
fail() { echo "mount_bench: $*" >&2; exit 1; }

(cd tools/zelsim && exec python3 -m zelsim --anonymous --bucket bench --data-dir "$work/data" \
  --request-log "$work/requests.log") >"$work/zelsim.out" 2>"$work/zelsim.err" &
zelsim=$!
for _ in $(seq 100); do grep -q ready "$work/zelsim.out" && break; sleep 0.1; done
port=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$work/zelsim.out")
[[ -n $port ]] || { cat "$work/zelsim.err"; fail "zelsim did not start"; }
proxy=127.0.0.1:$port
url=http://bench.zel.test
zel() { curl -sS --fail -x "$proxy" -H 'Expect:' "$@"; }
log_lines() { wc -l <"$work/requests.log"; }

# The mount signs every request with keys the anonymous server takes as they are.
export ZEL_ACCESS_KEY_ID=bench ZEL_ACCESS_KEY_SECRET=bench-secret
mount_fresh() {
  "$zelfs2" mount "$mnt" -f --zel_bucket=bench --zel_endpoint=http://zel.test --http_proxy="http://$proxy" \
    --log_dir="$work/log" --total_mem_limit="$mem_limit" "$@" >>"$work/log/mount.out" 2>&1 &
  daemon=$!
  for _ in $(seq 300); do
    mountpoint -q "$mnt" && return 0
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  tail -20 "$work/log/mount.out"
  fail "the mount did not come up"
}
# Unmounts, and sets $rss_mib to the daemon's peak resident memory.
unmount() {
  rss_mib=$(awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$daemon/status")
  readahead_kb=$(cat "/sys/class/bdi/$(mountpoint -d "$mnt")/read_ahead_kb" 2>/dev/null || echo "?")
  umount "$mnt"
  wait "$daemon" || fail "the mount ended with status $?"
  daemon=
}

results=$work/results
# record GOAL CASE FIGURE UNIT ANCHOR ANCHOR_FIGURE RSS_MIB MOUNT_CPU ZELSIM_CPU_CASE ZELSIM_CPU_ANCHOR
# GOAL is the ratio the case must reach (>=R: at least R times the anchor's
# figure, <=R: at most), or - for a figure only reported.
record() { echo "$*" >>"$results"; }
# measure CMD...: runs it, sets $seconds, $zelsim_cpu (zelsim's cores busy meanwhile) and
# $mount_cpu (the mount's, when one runs).
measure() {
  local cpu0 mount0=0 t0 t1
  log_from=$(($(log_lines) + 1))
  cpu0=$(cpu_seconds "$zelsim")
  [[ -n $daemon ]] && mount0=$(cpu_seconds "$daemon")
  t0=$(now)
  "$@"
  t1=$(now)
  seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  zelsim_cpu=$(awk -v c0="$cpu0" -v c1="$(cpu_seconds "$zelsim")" -v s="$seconds" 'BEGIN { printf "%.2f", (c1 - c0) / s }')
  mount_cpu=-
  [[ -n $daemon ]] && mount_cpu=$(awk -v c0="$mount0" -v c1="$(cpu_seconds "$daemon")" -v s="$seconds" \
    'BEGIN { printf "%.2f", (c1 - c0) / s }')
  return 0
}
# summarise CASE: what zelsim saw during the last measure, for the notes under the table.
summarise() { python3 bench/zelsim_log_summary.py "$work/requests.log" "$log_from" "$1" >>"$work/seen"; }
per_second() { awk -v n="$1" -v s="$seconds" 'BEGIN { printf "%.1f", n / s }'; }

# Runs every config in DIR as one curl (one keep-alive connection each) at once; each
# request block says itself whether an error status fails it.
curl_configs() {
  local pids=() config
  for config in "$1"/config.*; do
    [[ -s $config ]] || continue
    http_proxy=http://$proxy curl -sS -K "$config" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || fail "a curl of $1 failed"; done
}

dd_read() { dd if="$1" of=/dev/null bs=1M "${@:2}" status=none; }

# Page cache held by other files (tmpfs excluded) before the cases run. On this project's VMs a few
# GiB of it (a build tree, a large file just written) can halve the cold read and the write, which copy
# through new page-cache pages while their anchors do not; the mount's CPU for them doubles. It is
# not the only state that does (memory just freed in bulk can too), so compare interleaved runs.
other_cache_mib=$(awk '/^Cached:/ { c = $2 } /^Shmem:/ { s = $2 } END { printf "%.0f", (c - s) / 1024 }' /proc/meminfo)

echo "seeding ($cold_mib MiB, $warm_mib MiB and $list_count objects)" >&2
head -c "${cold_mib}M" /dev/urandom >"$work/cold"
zel -T "$work/cold" -o /dev/null "$url/cold"
rm "$work/cold"
head -c "${warm_mib}M" /dev/urandom >"$work/warm"
zel -T "$work/warm" -o /dev/null "$url/warm"
head -c 16 /dev/urandom >"$work/small"
mkdir "$work/seed"
for c in $(seq 0 7); do
  for i in $(seq "$c" 8 $((list_count - 1))); do
    printf 'url = "%s/ls/o%05d"\nupload-file = "%s"\noutput = "/dev/null"\nfail\nheader = "Expect:"\n' \
      "$url" "$i" "$work/small"
  done >"$work/seed/config.$c"
done
curl_configs "$work/seed"

# When PERF_OUT asks: perf_start profiles the mount until perf_stop, which writes
# the top symbols to PERF_OUT.
perf_pid=
perf_start() {
  [[ -n ${PERF_OUT:-} ]] || return 0
  perf record -q -g -F 999 -p "$daemon" -o "$work/perf.data" 2>/dev/null &
  perf_pid=$!
  sleep 1  # perf attaches
}
perf_stop() {
  [[ -n $perf_pid ]] || return 0
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  perf_pid=
  perf report -q -i "$work/perf.data" --stdio --no-children --sort dso,symbol -g none --percent-limit 0.5 \
    2>/dev/null | grep -v '^$' | head -25 >"$PERF_OUT"
  rm -f "$work/perf.data"
}

# --- first_byte vs first_byte_curl ----------------------------------------------------------
mount_fresh
measure head -c 1 "$mnt/warm" >/dev/null
first_ms=$(awk -v s="$seconds" 'BEGIN { printf "%.1f", s * 1000 }')
first_mount_cpu=$mount_cpu
unmount
first_rss=$rss_mib
measure zel -r 0-0 -o /dev/null "$url/warm"
record "<=1.5" first_byte "$first_ms" ms first_byte_curl "$(awk -v s="$seconds" 'BEGIN { printf "%.1f", s * 1000 }')" \
  "$first_rss" "$first_mount_cpu" - -

# --- seq_read_cold vs seq_read_curl_1conn and seq_read_curl ---------------------------------
cold_bytes=$((cold_mib << 20))
mount_fresh
perf_start
measure dd_read "$mnt/cold"
perf_stop
summarise seq_read_cold
cold_mbs=$(per_second $((cold_bytes / 1000000)))
cold_cpu=$zelsim_cpu
cold_mount_cpu=$mount_cpu
unmount
cold_rss=$rss_mib
cold_readahead=$readahead_kb

range=$((8 << 20))
mkdir "$work/ranges"
for c in $(seq 0 7); do
  next=
  for ((start = c * range; start < cold_bytes; start += 8 * range)); do
    printf '%surl = "%s/cold"\noutput = "/dev/null"\nfail\nheader = "Range: bytes=%d-%d"\n' \
      "$next" "$url" "$start" $((start + range - 1))
    next=$'next\n'  # each range its own header, on the same connection
  done >"$work/ranges/config.$c"
done
measure zel -o /dev/null "$url/cold"
record ">=0.9" seq_read_cold "$cold_mbs" MB/s seq_read_curl_1conn "$(per_second $((cold_bytes / 1000000)))" \
  "$cold_rss" "$cold_mount_cpu" "$cold_cpu" "$zelsim_cpu"
measure curl_configs "$work/ranges"
summarise seq_read_curl
record - seq_read_cold "$cold_mbs" MB/s seq_read_curl "$(per_second $((cold_bytes / 1000000)))" \
  "$cold_rss" "$cold_mount_cpu" "$cold_cpu" "$zelsim_cpu"

# --- seq_read_warm vs seq_read_passthrough --------------------------------------------------
warm_mb=$(((warm_mib << 20) / 1000000))
mount_fresh --memory_data_cache_size="$warm_cache"
dd_read "$mnt/warm"
measure dd_read "$mnt/warm" iflag=direct
summarise seq_read_warm
warm_mbs=$(per_second "$warm_mb")
warm_cpu=$zelsim_cpu
warm_mount_cpu=$mount_cpu
unmount
warm_rss=$rss_mib

mkdir "$work/passthrough"
mv "$work/warm" "$work/passthrough/warm"
"$passthrough" -f -o source="$work/passthrough" "$mnt" >"$work/log/passthrough.out" 2>&1 &
daemon=$!
for _ in $(seq 100); do mountpoint -q "$mnt" && break; sleep 0.1; done
mountpoint -q "$mnt" || fail "passthrough_ll did not mount"
dd_read "$mnt/warm" iflag=direct
measure dd_read "$mnt/warm" iflag=direct
unmount
record ">=1.0" seq_read_warm "$warm_mbs" MB/s seq_read_passthrough "$(per_second "$warm_mb")" "$warm_rss" "$warm_mount_cpu" "$warm_cpu" -
rm -rf "$work/passthrough"

# --- seq_write vs seq_write_curl_parts and seq_write_curl ----------------------------------
# Each write runs twice and the faster run counts, the case's and its anchors' alike: on these VMs
# the first large write after the read cases freed their memory copies into new pages at about half
# speed (zelsim's multipart completion above all), and only the write that came first would pay it.
# faster_of_two CASE KEY SETUP CMD...: SETUP, measure CMD, unmount if SETUP mounted, check and delete
# the object KEY, twice; leaves the faster run's $seconds, $zelsim_cpu, $mount_cpu and $rss_mib.
faster_of_two() {
  local case=$1 key=$2 setup=$3 run best=
  shift 3
  for run in 1 2; do
    "$setup"
    measure "$@"
    summarise "$case, run $run"
    if [[ -n $daemon ]]; then unmount; fi
    check_and_delete "$key"
    if [[ -z $best ]] || awk -v a="$seconds" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
      best="$seconds $zelsim_cpu $mount_cpu ${rss_mib:--}"
    fi
  done
  read -r seconds zelsim_cpu mount_cpu rss_mib <<<"$best"
}
# check_and_delete KEY: the object the write made has every byte, and goes.
check_and_delete() {
  local size
  size=$(zel -I "$url/$1" | tr -d '\r' | awk 'tolower($1) == "content-length:" { print $2 }')
  [[ $size == $((write_mib << 20)) ]] || fail "$1 has $size bytes of $((write_mib << 20))"
  zel -X DELETE -o /dev/null "$url/$1"
}
head -c "${write_mib}M" /dev/urandom >"$work/upload"
write_mb=$(((write_mib << 20) / 1000000))
faster_of_two seq_write written mount_fresh cp "$work/upload" "$mnt/written"
write_mbs=$(per_second "$write_mb")
write_cpu=$zelsim_cpu
write_mount_cpu=$mount_cpu
write_rss=$rss_mib
# The replay sends the parts of the mount's last upload (both send the same parts).
mkdir "$work/parts.template"
python3 bench/zelsim_log_replay.py parts "$work/requests.log" "$log_from" written replayed-parts "$work/upload" \
  "$work/parts.template" >"$work/parts.template/parallel"
# parts_fresh: the replay's curl configs as they were made (the parts stay where they were cut).
parts_fresh() {
  rm -rf "$work/parts"
  mkdir "$work/parts"
  cp "$work/parts.template"/config.* "$work/parts.template/complete.xml" "$work/parts"
}
# upload_parts: the whole multipart upload, from its start to its completion.
upload_parts() {
  local id
  id=$(zel -X POST "$url/replayed-parts?uploads" | sed -n 's:.*<UploadId>\(.*\)</UploadId>.*:\1:p')
  [[ -n $id ]] || fail "no upload id for the replayed parts"
  sed -i "s/UPLOAD_ID/$id/" "$work/parts"/config.*
  curl_configs "$work/parts"
  zel -X POST --data-binary @"$work/parts/complete.xml" -o /dev/null "$url/replayed-parts?uploadId=$id"
}
faster_of_two seq_write_curl_parts replayed-parts parts_fresh upload_parts
record ">=0.8" seq_write "$write_mbs" MB/s seq_write_curl_parts "$(per_second "$write_mb")" "$write_rss" \
  "$write_mount_cpu" "$write_cpu" "$zelsim_cpu"
rm -rf "$work/parts" "$work/parts.template"
faster_of_two seq_write_curl written-curl : zel -T "$work/upload" -o /dev/null "$url/written-curl"
record - seq_write "$write_mbs" MB/s seq_write_curl "$(per_second "$write_mb")" "$write_rss" "$write_mount_cpu" "$write_cpu" "$zelsim_cpu"
rm "$work/upload"

# --- ls_10k vs list_pages_curl --------------------------------------------------------------
for page in 100 1000; do
  mount_fresh --max_list_ret_count="$page"
  measure ls -l "$mnt/ls" >"$work/ls.out"
  summarise "ls_10k/$page"
  listed=$(($(wc -l <"$work/ls.out") - 1))
  [[ $listed == "$list_count" ]] || fail "ls -l listed $listed of $list_count entries"
  ls_rate=$(per_second "$list_count")
  ls_cpu=$zelsim_cpu
  ls_mount_cpu=$mount_cpu
  unmount
  mkdir -p "$work/pages"
  python3 bench/zelsim_log_replay.py pages "$work/requests.log" "$log_from" ls/ "$page" "$work/pages/config.0"
  measure curl_configs "$work/pages"
  summarise "list_pages_curl/$page"
  goal=-
  [[ $page == 1000 ]] && goal=">=0.8"
  record "$goal" "ls_10k/$page" "$ls_rate" entries/s "list_pages_curl/$page" "$(per_second "$list_count")" \
    "$rss_mib" "$ls_mount_cpu" "$ls_cpu" "$zelsim_cpu"
done

# --- create_small vs create_small_curl ------------------------------------------------------
head -c 4096 /dev/urandom >"$work/small"
# write_files DIR WRITERS: WRITERS processes write their share of the files DIR/f00000...
write_files() {
  python3 - "$1" "$2" "$create_count" "$work/small" <<'PY'
import os, sys
folder, writers, count, body = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), open(sys.argv[4], "rb").read()
children = []
for w in range(writers):
    pid = os.fork()
    if pid == 0:
        for i in range(w, count, writers):
            with open(f"{folder}/f{i:05d}", "wb") as f:
                f.write(body)
        os._exit(0)
    children.append(pid)
sys.exit(any(os.waitpid(pid, 0)[1] for pid in children))
PY
}
for writers in 1 16; do
  mount_fresh
  mkdir "$mnt/create$writers"
  measure write_files "$mnt/create$writers" "$writers"
  summarise "create_small/$writers"
  create_rate=$(per_second "$create_count")
  create_cpu=$zelsim_cpu
  create_mount_cpu=$mount_cpu
  unmount
  rm -rf "$work/creates"
  mkdir "$work/creates"
  python3 bench/zelsim_log_replay.py creates "$work/requests.log" "$log_from" "create$writers/f00000" \
    "curl-create$writers" "$create_count" "$writers" "$work/small" "$work/creates"
  measure curl_configs "$work/creates"
  summarise "create_small_curl/$writers"
  record ">=0.8" "create_small/$writers" "$create_rate" files/s "create_small_curl/$writers" "$(per_second "$create_count")" \
    "$rss_mib" "$create_mount_cpu" "$create_cpu" "$zelsim_cpu"
done

python3 - "$results" "$mem_limit" "$cold_readahead" "$other_cache_mib" <<'PY'
import os, sys
results, mem_limit, readahead, other_cache_mib = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
limit_mib = float(mem_limit[:-1]) * {"K": 1 / 1024, "M": 1, "G": 1024}.get(mem_limit[-1].upper(), 1)
mem_mib = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**20
print(f"cores {os.cpu_count()}, memory {mem_mib / 1024:.1f} GiB, load average {os.getloadavg()[0]:.1f} "
      f"at the end, total_mem_limit {mem_limit}, mount read_ahead_kb {readahead}, "
      f"other files' page cache {other_cache_mib / 1024:.1f} GiB at the start")
head = ("case", "figure", "unit", "anchor", "anchor figure", "ratio", "goal", "peak RSS MiB",
        "mount cores", "zelsim cores case/anchor")
rows = []
for line in open(results):
    want, case, figure, unit, anchor, anchor_figure, rss, mount_cpu, cpu_case, cpu_anchor = line.split()
    r = float(figure) / max(float(anchor_figure), 1e-9)
    ratio, goal = f"{r:.2f}x", "-"
    if want != "-":
        bound = float(want[2:])
        met = r >= bound if want.startswith(">=") else r <= bound
        goal = f"{want}x " + ("met" if met else "missed")
    if rss != "-" and float(rss) > limit_mib:
        goal += ", RSS over limit"
    rows.append((case, figure, unit, anchor, anchor_figure, ratio, goal, rss, mount_cpu, f"{cpu_case}/{cpu_anchor}"))
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
for r in [head] + rows:
    print("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())
# zelsim serves in Python under one interpreter lock: near one busy core it, not the
# network path, bounds the read anchor, and the read cases would need a faster front.
for r in rows:
    if r[3].startswith("seq_read_curl") and float(r[9].split("/")[1]) >= 0.9:
        print(f"note: zelsim kept {r[9].split('/')[1]} cores busy under seq_read_curl: it may be the limit of that anchor")
if other_cache_mib >= 2048:
    print(f"note: other files held {other_cache_mib / 1024:.1f} GiB of page cache: seq_read_cold and seq_write may "
          "read low in this state (compare only runs interleaved with each other)")
PY
echo
echo "what zelsim saw (from its request log):"
cat "$work/seen"
