#!/usr/bin/env bash
# Small webhooks (POSTs) under wrk through three paths to the same nginx on loopback:
#   1. the sandbox's ingest URL, carried by `quillmar tunnel` to nginx,
#   2. an `ssh -R` remote forward through a throw-away sshd on loopback,
#   3. nginx directly.
# Prints requests/s, p50 and p99 latency for each, and the tunnel client's peak memory (VmHWM).
# Targets: the tunnel at least matches `ssh -R` in throughput and p50; the client under 64 MiB.
#
#   bench/tunnel/run.sh [build-dir]
#
# build-dir holds Release builds of quillmar and quillmar-sandbox; they are built there (-j2)
# when missing. Default build/bench-tunnel.
# Settings: BENCH_CONNECTIONS (32), BENCH_SECONDS (10), BENCH_THREADS (wrk threads, 2),
# BENCH_SANDBOX_THREADS (the sandbox's I/O threads, 1; empty: the sandbox's own default). The
# service runs elsewhere in real use; here its stand-in shares the processors with everything
# measured, and one loop, like sshd's one process per forward, spares it the hand-offs between
# loops that a second one adds.
# BENCH_PERF=1 also counts, with perf stat, the processor time and context switches of the
# tunnel client and the sandbox during the tunnel run, and of ssh and sshd during the ssh -R run,
# each end on its own line: the client's counterpart is ssh, the sandbox's sshd (the figures that
# show where each path's time goes). BENCH_PERF=syscalls also counts their system calls, each of
# which costs a trace event.
set -euo pipefail
cd "$(dirname "$0")/../.."

connections=${BENCH_CONNECTIONS:-32}
seconds=${BENCH_SECONDS:-10}
wrk_threads=${BENCH_THREADS:-2}
sandbox_threads=${BENCH_SANDBOX_THREADS-1}
build=${1:-build/bench-tunnel}

for tool in wrk nginx curl ssh ssh-keygen python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
perf_events=task-clock,context-switches
case ${BENCH_PERF:-0} in
  0 | 1) ;;
  syscalls) perf_events+=,raw_syscalls:sys_enter ;;
  *) echo "run.sh: BENCH_PERF is 0, 1 or syscalls" >&2; exit 1 ;;
esac
if [[ ${BENCH_PERF:-0} != 0 ]] && ! command -v perf >/dev/null; then
  echo "run.sh: BENCH_PERF needs perf (Debian package linux-perf)" >&2
  exit 1
fi
sshd_exe=$(command -v sshd || echo /usr/sbin/sshd)
[[ -x $sshd_exe ]] || { echo "run.sh: sshd is not installed (openssh-server)" >&2; exit 1; }

client_exe=$build/src/quillmar/quillmar
sandbox_exe=$build/src/sandbox/quillmar-sandbox
if [[ ! -x $client_exe || ! -x $sandbox_exe ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target quillmar quillmar-sandbox -j2 >/dev/null
fi

source bench/lib/nginx.sh
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start() {  # LOG COMMAND...: runs COMMAND in the background, stopped on exit
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=("$!")
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits are generous: the machine may be busy with builds while this runs.
wait_for() {  # URL LOG: up to 30 s until URL answers a POST with success; shows LOG if not
  for _ in $(seq 300); do
    curl -sf -o /dev/null --max-time 1 -d '{}' "$1" && return 0
    sleep 0.1
  done
  echo "run.sh: $1 did not come up:" >&2
  cat "$2" >&2
  exit 1
}

wait_for_line() {  # FILE PATTERN: up to 30 s until FILE has a line matching PATTERN
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run.sh: no \"$2\" in $1:" >&2
  cat "$1" >&2
  exit 1
}

# A small JSON webhook, as a sender would post it.
cat >"$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"event":"order.paid","id":"ord_1042","amount":1999}'
wrk.headers["Content-Type"] = "application/json"
EOF

run_wrk() {  # URL
  wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 5s --latency \
    -s "$work/post.lua" "$1"
}

summary() {  # NAME, wrk output on stdin -> one line: rate, mean, p50, p90, p99, failures
  awk -v name="$1" '
    /^Requests\/sec:/ { rate = $2 }
    /^ +Latency +[0-9]/ { mean = $2 }
    /^ +50%/ { p50 = $2 }
    /^ +90%/ { p90 = $2 }
    /^ +99%/ { p99 = $2 }
    /Non-2xx or 3xx responses:/ { bad += $NF }
    /Socket errors:/ { errors = $0 }
    END {
      printf "%-8s %12s requests/s   mean %9s   p50 %9s   p90 %9s   p99 %9s", name, rate, mean, p50, p90, p99
      if (bad) printf "   non-2xx: %d", bad
      if (errors) printf "   (%s)", errors
      printf "\n"
    }'
}

nginx_port=$(free_port)
write_nginx_conf "$work/nginx" "$nginx_port" '{"ok":true}'
start "$work/nginx.out" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
wait_for "http://127.0.0.1:$nginx_port/hook.json" "$work/nginx/error.log"

# The sandbox with a random token kept in owner-only files: never on a command line or screen.
(umask 077
 head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/token"
 printf 'Authorization: Bearer %s\n' "$(cat "$work/token")" >"$work/auth-header")
sandbox_args=(--listen 127.0.0.1:0 --token-file "$work/token")
[[ -z $sandbox_threads ]] || sandbox_args+=(--threads "$sandbox_threads")
start "$work/sandbox.out" "$sandbox_exe" "${sandbox_args[@]}"
sandbox_pid=${pids[-1]}
wait_for_line "$work/sandbox.out" '^quillmar-sandbox listening on '
origin=$(sed -n 's/^quillmar-sandbox listening on //p' "$work/sandbox.out")
endpoint=$(curl -s --max-time 5 -X POST -H @"$work/auth-header" -d '{}' \
  "$origin/api/v1/endpoints" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[[ -n $endpoint ]] || { echo "run.sh: could not create an endpoint" >&2; exit 1; }

# The tunnel client, with its own empty configuration directory.
mkdir -m 700 "$work/config"
export QUILLMAR_TOKEN XDG_CONFIG_HOME=$work/config
QUILLMAR_TOKEN=$(cat "$work/token")
start "$work/tunnel.out" "$client_exe" tunnel --server "$origin" --endpoint "$endpoint" \
  --target "http://127.0.0.1:$nginx_port"
unset QUILLMAR_TOKEN
tunnel_pid=${pids[-1]}
wait_for_line "$work/tunnel.out" 'туннель открыт'
tunnel_url="$origin/t/$endpoint/hook.json"
wait_for "$tunnel_url" "$work/tunnel.out"

# A throw-away sshd on loopback that lets one generated key in, and a remote forward through it.
ssh_port=$(free_port)
forward_port=$(free_port)
mkdir -m 700 "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/id"
cp "$work/ssh/id.pub" "$work/ssh/authorized_keys"
cat >"$work/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1:$ssh_port
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd.pid
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding remote
GatewayPorts no
X11Forwarding no
EOF
# As root, sshd insists on its privilege separation directory, which only its service creates.
[[ $(id -u) -ne 0 || -d /run/sshd ]] || install -d -m 755 /run/sshd
start "$work/sshd.out" "$sshd_exe" -D -e -f "$work/ssh/sshd_config"
sshd_pid=${pids[-1]}
wait_for_line "$work/sshd.out" 'Server listening on'
start "$work/ssh.out" ssh -N -F /dev/null -i "$work/ssh/id" -p "$ssh_port" \
  -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
  -R "127.0.0.1:$forward_port:127.0.0.1:$nginx_port" 127.0.0.1
ssh_pid=${pids[-1]}
ssh_url="http://127.0.0.1:$forward_port/hook.json"
wait_for "$ssh_url" "$work/ssh.out"

echo "wrk -t$wrk_threads -c$connections -d${seconds}s, POST of a 52-byte JSON body," \
  "sandbox I/O threads ${sandbox_threads:-default}," \
  "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
perf_pids=()
count_work() {  # NAME PIDS: with BENCH_PERF, counts the processes' work during the next wrk run
  [[ ${BENCH_PERF:-0} != 0 ]] || return 0
  perf stat -e "$perf_events" -p "$2" -o "$work/perf-$1.txt" -- sleep "$seconds" &
  perf_pids+=("$!")
}
finish_work() {  # waits for the counters count_work started
  local pid
  for pid in "${perf_pids[@]}"; do wait "$pid"; done
  perf_pids=()
}
report_work() {  # NAME COUNT UNIT: the counted work per request
  awk -v who="$1" -v n="$2" -v unit="$3" '
    /task-clock/ { ms = $1; gsub(",", "", ms) }
    /context-switches/ { cs = $1; gsub(",", "", cs) }
    /sys_enter/ { calls = $1; gsub(",", "", calls) }
    END {
      printf "%-8s %.0f µs of processor time and %.1f context switches", who, ms * 1000 / n, cs / n
      if (calls != "") printf " and %.1f system calls", calls / n
      printf " per %s\n", unit
    }
  ' "$work/perf-$1.txt"
}

echo "== quillmar tunnel: $origin/t/<endpoint>/hook.json -> nginx"
count_work client "$tunnel_pid"
count_work sandbox "$sandbox_pid"
tunnel_out=$(run_wrk "$tunnel_url")
finish_work
echo "$tunnel_out"
echo "== ssh -R: 127.0.0.1:$forward_port -> nginx"
# The forward's two ends: the ssh client, and the processes sshd started for its connection.
descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
count_work ssh "$ssh_pid"
count_work sshd "$(descendants "$sshd_pid" | paste -sd, -)"
ssh_out=$(run_wrk "$ssh_url")
finish_work
echo "$ssh_out"
echo "== nginx directly"
nginx_out=$(run_wrk "http://127.0.0.1:$nginx_port/hook.json")
echo "$nginx_out"
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$tunnel_pid/status")

echo
summary tunnel <<<"$tunnel_out"
summary "ssh -R" <<<"$ssh_out"
summary nginx <<<"$nginx_out"
printf 'tunnel client peak memory (VmHWM): %s KiB\n' "$peak_kib"
requests_of() { awk '/requests in/ {print $1}'; }
if [[ ${BENCH_PERF:-0} != 0 ]]; then
  deliveries=$(requests_of <<<"$tunnel_out")
  report_work client "$deliveries" delivery
  report_work sandbox "$deliveries" delivery
  report_work ssh "$(requests_of <<<"$ssh_out")" request
  report_work sshd "$(requests_of <<<"$ssh_out")" request
fi
rate_of() { awk '/^Requests\/sec:/ {print $2}'; }
p50_ms() {  # wrk latency text (e.g. 812.00us, 1.20ms, 2.00s) on stdin -> milliseconds
  awk '/^ +50%/ { v = $2 + 0; if ($2 ~ /us$/) v /= 1000; else if ($2 ~ /[0-9]s$/) v *= 1000; print v }'
}
awk -v tr="$(rate_of <<<"$tunnel_out")" -v sr="$(rate_of <<<"$ssh_out")" \
  -v tp="$(p50_ms <<<"$tunnel_out")" -v sp="$(p50_ms <<<"$ssh_out")" -v kib="$peak_kib" 'BEGIN {
  printf "throughput tunnel/ssh -R: %.2f (target >= 1: %s)\n", tr / sr, (tr >= sr ? "met" : "NOT met")
  printf "p50 tunnel/ssh -R: %.2f (target <= 1: %s)\n", tp / sp, (tp <= sp ? "met" : "NOT met")
  printf "client peak: %.1f MiB (target < 64 MiB: %s)\n", kib / 1024, (kib < 65536 ? "met" : "NOT met")
}'
