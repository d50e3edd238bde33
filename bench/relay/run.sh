#!/usr/bin/env bash
# Relaying webhooks to a local service: `quillmar tail --forward` beside smee-client, both
# forwarding to the same nginx on loopback.
#   quillmar: a sender posts small webhooks to the sandbox's ingest URL; `tail` hears each on the
#             endpoint's event stream, fetches it and forwards it to nginx.
#   smee:     smee-client reads the same number of events from a local event-stream source and
#             posts each to nginx.
# Two runs each: a burst of BENCH_BURST events (20000), reported as events forwarded per second
# (first to last arrival at nginx); BENCH_PACED events (3000) at 1000 per second, reported as
# latency from the sender's (or the source's) send to arrival at nginx, p50 and p99. Also the
# peak memory (VmHWM) of each relaying process.
# Targets: burst at least 1.5x smee-client's, paced p50 below smee-client's, quillmar under 20 MiB.
#
#   bench/relay/run.sh [build-dir]
#
# build-dir holds Release builds of quillmar and quillmar-sandbox; built there when missing
# (default build/bench-relay).
set -euo pipefail
cd "$(dirname "$0")/../.."

burst=${BENCH_BURST:-20000}
paced=${BENCH_PACED:-3000}
build=${1:-build/bench-relay}
smee=$PWD/bench/node/node_modules/.bin/smee

for tool in nginx curl python3 node; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $smee ]] || { echo "run.sh: smee-client is missing (scripts/bootstrap installs it)" >&2; exit 1; }

client_exe=$build/src/quillmar/quillmar
sandbox_exe=$build/src/sandbox/quillmar-sandbox
if [[ ! -x $client_exe || ! -x $sandbox_exe ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target quillmar quillmar-sandbox -j2 >/dev/null
fi

source bench/lib/nginx.sh
source bench/lib/procs.sh

wait_for_count() {  # FILE N: up to 120 s until FILE has N lines
  for _ in $(seq 1200); do
    [[ $(wc -l <"$1") -ge $2 ]] && return 0
    sleep 0.1
  done
  echo "run.sh: only $(wc -l <"$1") of $2 arrived" >&2
}
wait_port() {  # PORT: up to 30 s until something listens there (a connect, nothing sent)
  python3 -c 'import socket, sys, time
for _ in range(300):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close(); sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)' "$1"
}
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# nginx answers every POST with a small JSON file and logs its arrival time and the send time.
nginx_port=$(free_port)
write_nginx_conf "$work/nginx" "$nginx_port" '{"ok":true}' \
  "log_format arrival '\$msec \$http_x_sent'; access_log $work/nginx/access.log arrival;"
start "$work/nginx.out" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
target="http://127.0.0.1:$nginx_port/hook.json"
for _ in $(seq 100); do curl -sf -o /dev/null "$target" && break; sleep 0.1; done
fresh_log() { : >"$work/nginx/access.log"; }

# Room for every event of a run: a relay that falls behind must find each request still stored.
start_sandbox "$sandbox_exe" --max-requests $((burst > paced ? 2 * burst : 2 * paced))
mkdir -m 700 "$work/config"
export XDG_CONFIG_HOME=$work/config QUILLMAR_NO_UPDATE_CHECK=1

echo "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "burst $burst events, paced $paced at 1000/s"

# One run of quillmar: a fresh endpoint and tail, the sender, the figures.
quillmar_run() {  # MODE N
  local mode=$1 n=$2 endpoint ingest tail_pid i
  endpoint=$(new_endpoint)
  ingest="$origin/t/$endpoint"
  fresh_log
  QUILLMAR_TOKEN=$(cat "$work/token") start "$work/tail.out" "$client_exe" tail --server "$origin" \
    --endpoint "$endpoint" --last 0 --compact --forward "$target"
  tail_pid=${pids[-1]}
  wait_for_line "$work/tail.out" 'жду новые запросы'
  sleep 1  # the stream opens right after the waiting line
  if [[ $mode == burst ]]; then
    { echo 'silent'
      echo 'request = "POST"'
      echo 'header = "Content-Type: application/json"'
      echo 'data = "{\"event\":\"order.paid\",\"id\":\"ord_1042\",\"amount\":1999}"'
      for ((i = 0; i < n; i++)); do
        echo "url = \"$ingest/hook.json?seq=$i\""
        echo 'output = "/dev/null"'
      done
    } >"$work/burst.curl"
    curl -s --no-progress-meter --parallel --parallel-max 8 -K "$work/burst.curl"
  else
    python3 bench/relay/peers.py send "$ingest/hook.json" paced "$n"
  fi
  wait_for_count "$work/nginx/access.log" "$n"
  printf 'quillmar %-6s %s   peak memory %s KiB\n' "$mode" \
    "$(python3 bench/relay/peers.py stats "$work/nginx/access.log" "$n" "$mode")" "$(peak_kib "$tail_pid")"
  kill -INT "$tail_pid"
  wait "$tail_pid" 2>/dev/null || true
}

# One run of smee-client against a fresh event-stream source.
smee_run() {  # MODE N
  local mode=$1 n=$2 port source_pid smee_pid node_pid
  port=$(free_port)
  fresh_log
  start "$work/source.out" python3 bench/relay/peers.py source "$port" "$mode" "$n"
  source_pid=${pids[-1]}
  wait_port "$port"
  start "$work/smee.out" "$smee" --url "http://127.0.0.1:$port/" --target "$target"
  smee_pid=${pids[-1]}
  wait_for_count "$work/nginx/access.log" "$n"
  node_pid=$(pgrep -P "$smee_pid" node || echo "$smee_pid")
  printf 'smee     %-6s %s   peak memory %s KiB\n' "$mode" \
    "$(python3 bench/relay/peers.py stats "$work/nginx/access.log" "$n" "$mode")" "$(peak_kib "$node_pid")"
  kill "$smee_pid" "$source_pid" 2>/dev/null || true
}

for mode in burst paced; do
  n=$burst
  [[ $mode == paced ]] && n=$paced
  quillmar_run "$mode" "$n"
  smee_run "$mode" "$n"
done
