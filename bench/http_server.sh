#!/usr/bin/env bash
# Requests per second of the keltan HTTP server on one vCPU against nginx with
# one worker, both answering every request on loopback with the same 100-byte
# body, under `wrk -t2 -c64 -d5s`. Prints both rates and their ratio.
#   bench/http_server.sh
# Environment: BUILD (build folder, default build-bench), DURATION (wrk's -d,
# default 5s).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
duration=${DURATION:-5s}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
scripts/build "$build" -DZELFS_BENCH=ON -- http_server_bench >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

requests_per_second() {
  wrk -t2 -c64 -d"$duration" "http://127.0.0.1:$1/" | awk '/^Requests\/sec:/ {print $2}'
}

body=$(printf 'x%.0s' $(seq 100))

port=$(free_port)
"$build/bench/http_server_bench" "$port" >"$work/keltan.out" 2>&1 &
pids+=($!)
wait_for_port "$port"
keltan_rps=$(requests_per_second "$port")

port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port;
    location / { default_type text/plain; return 200 "$body"; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" 2>"$work/nginx.err" &
pids+=($!)
wait_for_port "$port"
nginx_rps=$(requests_per_second "$port")

python3 - "$keltan_rps" "$nginx_rps" <<'PY'
import sys
keltan, nginx = float(sys.argv[1]), float(sys.argv[2])
print(f"keltan HTTP server (1 vCPU): {keltan:12.0f} requests/s")
print(f"nginx (1 worker)           : {nginx:12.0f} requests/s")
print(f"ratio keltan/nginx         : {keltan / nginx:12.2f}x")
PY
