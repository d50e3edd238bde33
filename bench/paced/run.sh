#!/usr/bin/env bash
# Latency as a user feels it: small webhooks at a constant rate, sent open-loop by paced_sender
# (each request due at start + i/rate on 32 keep-alive connections, its latency taken from that
# due time) through the three paths of bench/lib/paths.sh: `quillmar tunnel`, `ssh -R`, nginx
# directly. Paths alternate run by run; every rate runs BENCH_REPEAT times on each path.
# Prints each run, then per rate and path the median over the repetitions of p50, p90, p99,
# p99.9 and max, and the processor time per request of each relay process (client and sandbox;
# ssh and sshd; nginx for the direct path).
# Target: at every rate the tunnel's p50, p99 and p99.9 at or below `ssh -R`'s.
#
#   bench/paced/run.sh [build-dir]
#
# build-dir holds a Release build with benchmarks (quillmar, quillmar-sandbox, paced_sender);
# they are built there (-j2) when missing. Default build/bench-paced.
# Settings: BENCH_RATES ("20 100 500 1000 2000 5000" requests/s), BENCH_REPEAT (3), BENCH_SECONDS
# (3 per run, longer where needed for 100 requests), BENCH_CONNECTIONS (32),
# BENCH_SANDBOX_THREADS (1, as in bench/tunnel).
set -euo pipefail
cd "$(dirname "$0")/../.."

rates=${BENCH_RATES:-20 100 500 1000 2000 5000}
repeat=${BENCH_REPEAT:-3}
seconds=${BENCH_SECONDS:-3}
connections=${BENCH_CONNECTIONS:-32}
sandbox_threads=${BENCH_SANDBOX_THREADS-1}
build=${1:-build/bench-paced}

client_exe=$build/src/quillmar/quillmar
sandbox_exe=$build/src/sandbox/quillmar-sandbox
sender=$build/bench/paced/paced_sender
if [[ ! -x $client_exe || ! -x $sandbox_exe || ! -x $sender ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMAR_BENCH=ON >/dev/null
  cmake --build "$build" --target quillmar quillmar-sandbox paced_sender -j2 >/dev/null
fi

source bench/lib/paths.sh
sandbox_args=()
[[ -z $sandbox_threads ]] || sandbox_args+=(--threads "$sandbox_threads")
start_paths "$client_exe" "$sandbox_exe" "${sandbox_args[@]}"

send() {  # PATH RATE: one paced run on PATH, its figures as NAME=VALUE pairs
  local where target
  case $1 in
    tunnel) where=${origin#http://} target=/t/$endpoint/hook.json
            set -- "$@" --cpu "client=$tunnel_pid" --cpu "sandbox=$sandbox_pid" ;;
    ssh) where=127.0.0.1:$forward_port target=/hook.json
         set -- "$@" --cpu "ssh=$ssh_pid" --cpu "sshd=$sshd_pids" ;;
    nginx) where=127.0.0.1:$nginx_port target=/hook.json
           set -- "$@" --cpu "nginx=$nginx_pids" ;;
  esac
  local run_seconds
  run_seconds=$(awk -v s="$seconds" -v r="$2" 'BEGIN { print (s * r < 100 ? 100 / r : s) }')
  "$sender" --address "$where" --path "$target" --rate "$2" --seconds "$run_seconds" \
    --connections "$connections" "${@:3}"
}

echo "paced_sender, $connections connections, POST of a 52-byte JSON body, rates: $rates /s," \
  "$repeat repetitions, sandbox I/O threads ${sandbox_threads:-default}," \
  "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "latencies in µs from each request's due time; lag: how late the sender itself was;" \
  "waited: requests that found every connection busy; cpu_*: µs of processor time per request"
results=$work/results
paths=(tunnel ssh nginx)
k=0
for rep in $(seq "$repeat"); do
  for rate in $rates; do
    for i in 0 1 2; do
      path=${paths[(i + k) % 3]}
      line=$(send "$path" "$rate")
      echo "run $rep rate $rate $path: $line"
      echo "$rate $path $line" >>"$results"
    done
    k=$((k + 1))
  done
done

echo
echo "medians over $repeat repetitions, latencies in ms (lag: the sender's own, a measure of the" \
  "machine's noise), processor time in µs per request:"
awk -v rates="$rates" '
  function median(key,    n, i, j, t, v) {
    n = count[key]
    for (i = 1; i <= n; i++) v[i] = vals[key, i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  {
    rate = $1; path = $2
    for (f = 3; f <= NF; f++) {
      split($f, kv, "=")
      key = rate SUBSEP path SUBSEP kv[1]
      vals[key, ++count[key]] = kv[2]
      if (path == "tunnel" || path == "ssh" || path == "nginx") names[path, kv[1]] = 1
    }
  }
  function m(rate, path, name) { return median(rate SUBSEP path SUBSEP name) }
  END {
    printf "%6s  %-7s %7s %7s %7s %7s %7s %9s  %s\n", "rate", "path", "p50", "p90", "p99", "p99.9", "max", "lag p99", "processor time per request"
    n = split(rates, r, " ")
    split("tunnel ssh nginx", p, " ")
    met = 1
    for (i = 1; i <= n; i++) {
      for (j = 1; j <= 3; j++) {
        cpu = ""
        for (key in names) {
          split(key, pk, SUBSEP)
          if (pk[1] == p[j] && pk[2] ~ /^cpu_/) cpu = cpu sprintf("%s %.1f  ", substr(pk[2], 5), m(r[i], p[j], pk[2]))
        }
        printf "%6s  %-7s %7.2f %7.2f %7.2f %7.2f %7.2f %9.2f  %s", r[i], p[j], m(r[i], p[j], "p50") / 1000,
          m(r[i], p[j], "p90") / 1000, m(r[i], p[j], "p99") / 1000, m(r[i], p[j], "p999") / 1000,
          m(r[i], p[j], "max") / 1000, m(r[i], p[j], "lag_p99") / 1000, cpu
        bad = m(r[i], p[j], "failed") + m(r[i], p[j], "unanswered")
        if (bad) printf "  failed or unanswered: %d", bad
        printf "\n"
      }
      line = sprintf("%6s/s, tunnel against ssh -R:", r[i])
      ok = 1
      split("p50 p99 p999", q, " ")
      for (k = 1; k <= 3; k++) {
        t = m(r[i], "tunnel", q[k]) / 1000; s = m(r[i], "ssh", q[k]) / 1000
        if (t > s) ok = 0
        line = line sprintf(" %s %.2f vs %.2f ms%s", q[k] == "p999" ? "p99.9" : q[k], t, s, k < 3 ? "," : "")
      }
      if (!ok) met = 0
      verdict[i] = line (ok ? ": met" : ": NOT met")
    }
    print ""
    for (i = 1; i <= n; i++) print verdict[i]
    printf "target at every rate: %s\n", met ? "met" : "NOT met"
  }' "$results"
