#!/usr/bin/env bash
# Request rate of quillmar-sandbox's ingest route under wrk, beside nginx serving a small static
# file on loopback in the same run. Prints both rates, the ratio (target: at least 0.5) and the
# sandbox's resident memory after the run.
#
#   bench/sandbox/run.sh [path/to/quillmar-sandbox]
#
# Without an argument the sandbox is built in build/bench-sandbox (Release, -j2).
# Settings: BENCH_CONNECTIONS (64), BENCH_SECONDS (10), BENCH_THREADS (wrk threads, 2).
set -euo pipefail
cd "$(dirname "$0")/../.."

connections=${BENCH_CONNECTIONS:-64}
seconds=${BENCH_SECONDS:-10}
wrk_threads=${BENCH_THREADS:-2}

sandbox_exe=${1:-}
if [[ -z $sandbox_exe ]]; then
  cmake -S . -B build/bench-sandbox -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/bench-sandbox --target quillmar-sandbox -j2 >/dev/null
  sandbox_exe=build/bench-sandbox/src/sandbox/quillmar-sandbox
fi
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done

source bench/lib/nginx.sh
source bench/lib/procs.sh

rate_of() {  # wrk output on stdin -> requests per second
  awk '/^Requests\/sec:/ {print $2}'
}

run_wrk() {  # URL
  wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 5s "$1"
}

nginx_port=$(free_port)
write_nginx_conf "$work/nginx" "$nginx_port" '{"ok":true,"request_id":1}'
start "$work/nginx.out" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
wait_for_url "http://127.0.0.1:$nginx_port/hook.json"

# The sandbox with an endpoint to send to; its own caps bound the memory it keeps.
start_sandbox "$sandbox_exe"
endpoint=$(new_endpoint)

echo "wrk -t$wrk_threads -c$connections -d${seconds}s, $(nproc) processors"
echo "== nginx static file"
nginx_out=$(run_wrk "http://127.0.0.1:$nginx_port/hook.json")
echo "$nginx_out"
echo "== quillmar-sandbox ingest"
sandbox_out=$(run_wrk "$origin/t/$endpoint/bench")
echo "$sandbox_out"

nginx_rate=$(rate_of <<<"$nginx_out")
sandbox_rate=$(rate_of <<<"$sandbox_out")
rss_kib=$(ps -o rss= -p "$sandbox_pid" | tr -d ' ')
stored=$(curl -s --max-time 5 -H @"$work/auth-header" \
  "$origin/api/v1/endpoints/$endpoint/requests?limit=1" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')

echo
printf 'nginx:   %s requests/s\n' "$nginx_rate"
printf 'sandbox: %s requests/s (last request number %s, resident memory %s KiB)\n' \
  "$sandbox_rate" "$stored" "$rss_kib"
awk -v s="$sandbox_rate" -v n="$nginx_rate" 'BEGIN {
  r = s / n
  printf "ratio sandbox/nginx: %.2f (target >= 0.50: %s)\n", r, (r >= 0.5 ? "met" : "NOT met")
}'
