#!/usr/bin/env bash
# Small webhooks (POSTs) under wrk, as fast as they go (32 connections, closed loop), through the
# three paths of bench/lib/paths.sh: `quillmar tunnel`, `ssh -R`, nginx directly. Prints
# requests/s and latency for each, the tunnel client's peak memory (VmHWM), and, counted with
# perf stat, the processor time, context switches and system calls per request of each relay:
# the tunnel client against the ssh client, the sandbox against sshd.
# Targets: throughput at least 0.9 of `ssh -R`'s; the client's processor time per delivery at
# most 1.5× the ssh client's per request, with at most 0.3 context switches and 6 system calls;
# the sandbox's processor time per delivery at most 1.5× sshd's per request; the client under
# 20 MiB. (Latency as a user feels it is bench/paced's.)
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
# BENCH_PERF: syscalls (default) counts processor time, context switches and system calls (each
# of which costs a trace event); 1 leaves the system calls out; 0 counts nothing; record samples
# the call graphs of the tunnel client and the sandbox during the tunnel's run instead, and draws
# them as flame graphs (BENCH_PROFILE_DIR, default docs/profile: client.svg and sandbox.svg; the
# folded stacks, which a reading quotes, beside them as *.folded, too large to keep in the tree).
set -euo pipefail
cd "$(dirname "$0")/../.."

connections=${BENCH_CONNECTIONS:-32}
seconds=${BENCH_SECONDS:-10}
wrk_threads=${BENCH_THREADS:-2}
sandbox_threads=${BENCH_SANDBOX_THREADS-1}
build=${1:-build/bench-tunnel}

perf_events=task-clock,context-switches
bench_perf=${BENCH_PERF:-syscalls}
case $bench_perf in
  0 | 1 | record) ;;
  syscalls) perf_events+=,raw_syscalls:sys_enter ;;
  *) echo "run.sh: BENCH_PERF is 0, 1, syscalls or record" >&2; exit 1 ;;
esac
if [[ $bench_perf != 0 ]] && ! command -v perf >/dev/null; then
  echo "run.sh: BENCH_PERF needs perf (Debian package linux-perf)" >&2
  exit 1
fi

client_exe=$build/src/quillmar/quillmar
sandbox_exe=$build/src/sandbox/quillmar-sandbox
if [[ ! -x $client_exe || ! -x $sandbox_exe ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target quillmar quillmar-sandbox -j2 >/dev/null
fi

source bench/lib/paths.sh
sandbox_args=()
[[ -z $sandbox_threads ]] || sandbox_args+=(--threads "$sandbox_threads")
start_paths "$client_exe" "$sandbox_exe" "${sandbox_args[@]}"
tunnel_url="$origin/t/$endpoint/hook.json"
ssh_url="http://127.0.0.1:$forward_port/hook.json"

# A small JSON webhook, as a sender would post it.
cat >"$work/post.lua" <<'END'
wrk.method = "POST"
wrk.body = '{"event":"order.paid","id":"ord_1042","amount":1999}'
wrk.headers["Content-Type"] = "application/json"
END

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

echo "wrk -t$wrk_threads -c$connections -d${seconds}s, POST of a 52-byte JSON body," \
  "sandbox I/O threads ${sandbox_threads:-default}," \
  "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
perf_pids=()
count_work() {  # NAME PIDS: with BENCH_PERF, counts the processes' work during the next wrk run
  [[ $bench_perf != 0 ]] || return 0
  if [[ $bench_perf == record ]]; then
    # Release builds keep no frame pointers: the stacks are unwound from DWARF call frames.
    perf record -q -F 499 --call-graph dwarf,16384 -p "$2" -o "$work/perf-$1.data" \
      -- sleep "$seconds" 2>/dev/null &
  else
    perf stat -e "$perf_events" -p "$2" -o "$work/perf-$1.txt" -- sleep "$seconds" &
  fi
  perf_pids+=("$!")
}
draw_profile() {  # NAME TITLE: the flame graph of what count_work recorded for NAME
  local dir=${BENCH_PROFILE_DIR:-docs/profile}
  mkdir -p "$dir"
  perf script -i "$work/perf-$1.data" 2>/dev/null |
    bench/lib/flamegraph.py "$2" "$dir/$1.svg" "$dir/$1.folded"
  echo "flame graph: $dir/$1.svg"
}
finish_work() {  # waits for the counters count_work started
  local pid
  for pid in "${perf_pids[@]}"; do wait "$pid"; done
  perf_pids=()
}
perf_value() {  # NAME EVENT: the counted value of EVENT for NAME
  awk -v event="$2" '$0 ~ event { v = $1; gsub(",", "", v); print v; exit }' "$work/perf-$1.txt"
}
report_work() {  # NAME COUNT UNIT: the counted work per request
  awk -v who="$1" -v n="$2" -v unit="$3" -v ms="$(perf_value "$1" task-clock)" \
    -v cs="$(perf_value "$1" context-switches)" -v calls="$(perf_value "$1" sys_enter)" 'BEGIN {
      printf "%-8s %.1f µs of processor time and %.2f context switches", who, ms * 1000 / n, cs / n
      if (calls != "") printf " and %.2f system calls", calls / n
      printf " per %s\n", unit
    }'
}

echo "== quillmar tunnel: $origin/t/<endpoint>/hook.json -> nginx"
count_work client "$tunnel_pid"
count_work sandbox "$sandbox_pid"
tunnel_out=$(run_wrk "$tunnel_url")
finish_work
echo "$tunnel_out"
if [[ $bench_perf == record ]]; then
  draw_profile client "quillmar tunnel under bench/tunnel ($connections connections, saturated)"
  draw_profile sandbox "quillmar-sandbox relaying the same run"
  exit 0
fi
echo "== ssh -R: 127.0.0.1:$forward_port -> nginx"
count_work ssh "$ssh_pid"
count_work sshd "$sshd_pids"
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
rate_of() { awk '/^Requests\/sec:/ {print $2}'; }
deliveries=$(requests_of <<<"$tunnel_out")
ssh_requests=$(requests_of <<<"$ssh_out")
awk -v tr="$(rate_of <<<"$tunnel_out")" -v sr="$(rate_of <<<"$ssh_out")" -v kib="$peak_kib" 'BEGIN {
  printf "throughput tunnel/ssh -R: %.2f (target >= 0.9: %s)\n", tr / sr, (tr >= 0.9 * sr ? "met" : "NOT met")
  printf "client peak: %.1f MiB (target < 20 MiB: %s)\n", kib / 1024, (kib < 20480 ? "met" : "NOT met")
}'
if [[ $bench_perf != 0 ]]; then
  report_work client "$deliveries" delivery
  report_work ssh "$ssh_requests" request
  report_work sandbox "$deliveries" delivery
  report_work sshd "$ssh_requests" request
  # Processor time per request of NAME against REFERENCE's, with the target's verdict.
  cost_ratio() {  # NAME NAME-REQUESTS REFERENCE REFERENCE-REQUESTS
    awk -v who="$1/$3" -v a="$(perf_value "$1" task-clock)" -v n="$2" \
      -v b="$(perf_value "$3" task-clock)" -v m="$4" 'BEGIN {
      r = (a / n) / (b / m)
      printf "%s processor time per request: %.2f (target <= 1.5: %s)\n", who, r, (r <= 1.5 ? "met" : "NOT met")
    }'
  }
  cost_ratio client "$deliveries" ssh "$ssh_requests"
  cost_ratio sandbox "$deliveries" sshd "$ssh_requests"
  awk -v cs="$(perf_value client context-switches)" -v calls="$(perf_value client sys_enter)" \
    -v n="$deliveries" 'BEGIN {
    printf "client context switches per delivery: %.2f (target <= 0.3: %s)\n", cs / n, (cs / n <= 0.3 ? "met" : "NOT met")
    if (calls != "") {
      printf "client system calls per delivery: %.2f (target <= 6: %s)\n", calls / n, (calls / n <= 6 ? "met" : "NOT met")
    }
  }'
fi
