#!/usr/bin/env bash
# Download rate and peak memory of `quillmar export` against `curl -s -o` of the same URL, for
# a JSON Lines and a HAR export of about 1 GiB, to /dev/null and to a file.
#
# The exports are made by quillmar-sandbox (1000 synthetic requests of 100 KB), multiplied to
# the wanted size and served by nginx from files, so that both clients read at the speed of the
# client and not of the sandbox. Runs are paired (curl, then quillmar, same URL, same
# destination) and the median of the per-pair ratios is printed: file writes are noisy.
#
#   bench/export/run.sh [build-dir]
#
# Settings: BENCH_EXPORT_MB (1024), BENCH_PAIRS (5).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/bench}
quillmar=$build/src/quillmar/quillmar
sandbox=$build/src/sandbox/quillmar-sandbox
if [[ ! -x $quillmar || ! -x $sandbox ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target quillmar quillmar-sandbox -j2 >/dev/null
fi
megabytes=${BENCH_EXPORT_MB:-1024}
pairs=${BENCH_PAIRS:-5}
for tool in nginx curl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done

source bench/lib/nginx.sh
source bench/lib/procs.sh

# 1. The sandbox makes one export of each format.
start_sandbox "$sandbox" --test-hooks --max-export 100000
endpoint=$(new_endpoint)
curl -sS -X POST --data "{\"endpoint\":\"$endpoint\",\"count\":1000,\"body_bytes\":100000}" \
  "$origin/_sandbox/generate" >/dev/null
for format in jsonl har; do
  curl -sS -H @"$work/auth-header" -o "$work/seed.$format" \
    "$origin/api/v1/endpoints/$endpoint/export?format=$format"
done

# 2. Each multiplied to the wanted size: JSON Lines repeated, HAR entries repeated in one log.
mkdir -p "$work/nginx/html"
python3 - "$work" "$megabytes" <<'EOF'
import sys
work, target = sys.argv[1], int(sys.argv[2]) << 20
seed = open(f"{work}/seed.jsonl", "rb").read()
with open(f"{work}/nginx/html/export.jsonl", "wb") as out:
    written = 0
    while written < target:
        out.write(seed)
        written += len(seed)
doc = open(f"{work}/seed.har", "rb").read()
head_end = doc.index(b'"entries":[') + len(b'"entries":[')
tail_start = doc.rindex(b"]}}")
head, entries, tail = doc[:head_end], doc[head_end:tail_start], doc[tail_start:]
with open(f"{work}/nginx/html/export.har", "wb") as out:
    out.write(head)
    written = len(head)
    first = True
    while written < target:
        out.write(entries if first else b"," + entries)
        written += len(entries) + 1
        first = False
    out.write(tail)
EOF
rm -f "$work/seed.jsonl" "$work/seed.har"

nginx_port=$(free_port)
write_nginx_conf "$work/nginx" "$nginx_port" ''
python3 - "$work/nginx/nginx.conf" "$work/nginx/html" <<'EOF'
import sys
conf, html = sys.argv[1], sys.argv[2]
text = open(conf).read()
routes = "".join(
    f"    location = /api/v1/endpoints/{f}/export {{ alias {html}/export.{f}; "
    f"add_header X-Export-Limit 100000000; }}\n" for f in ("jsonl", "har"))
text = text.replace("    error_page 405", "    sendfile on;\n" + routes + "    error_page 405")
open(conf, "w").write(text)
EOF
start "$work/nginx.out" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
wait_for_url "http://127.0.0.1:$nginx_port/"

# 3. Paired runs. timed CMD... prints "seconds peak-KiB cpu-seconds".
timed() {
  /usr/bin/time -f '%e %M %U %S' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
    cat "$work/stderr" >&2
    exit 1
  }
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$work/time"
}

export HOME=$work XDG_CONFIG_HOME=$work/config QUILLMAR_NO_UPDATE_CHECK=1 QUILLMAR_TOKEN=$(cat "$work/token")
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

echo "export of $megabytes MiB from nginx on loopback, $pairs pairs; a busy shared machine"
printf '%-6s %-9s %10s %10s %7s %10s %10s %9s %9s\n' format dest "curl MB/s" "ours MB/s" ratio \
  "curl peak" "ours peak" "curl CPU" "ours CPU"
for format in jsonl har; do
  url="http://127.0.0.1:$nginx_port/api/v1/endpoints/$format/export?format=$format"
  bytes=$(stat -c %s "$work/nginx/html/export.$format")
  for dest in /dev/null file; do
    ratios=() ; synced=() ; curl_rates=() ; our_rates=() ; curl_cpu=() ; our_cpu=() ; curl_peak=0 ; our_peak=0
    for _ in $(seq "$pairs"); do
      out=/dev/null
      [[ $dest == file ]] && out=$work/out.$format
      read -r cs ck cc < <(timed curl -s -o "$out" "$url")
      rm -f "$work/out.$format"
      if [[ $dest == file ]]; then
        # The same download made as durable as ours: quillmar syncs the file before it replaces
        # the target, and curl does not.
        read -r ss _ _ < <(timed sh -c 'curl -s -o "$1" "$2" && sync "$1"' sh "$out" "$url")
        rm -f "$work/out.$format"
      fi
      read -r qs qk qc < <(timed "$quillmar" export "$format" --server "http://127.0.0.1:$nginx_port" \
        --format "$format" -o "$out")
      rm -f "$work/out.$format"
      curl_rates+=("$(awk -v b="$bytes" -v s="$cs" 'BEGIN {printf "%.0f", b / 1e6 / (s > 0 ? s : 0.01)}')")
      our_rates+=("$(awk -v b="$bytes" -v s="$qs" 'BEGIN {printf "%.0f", b / 1e6 / (s > 0 ? s : 0.01)}')")
      ratios+=("$(awk -v c="$cs" -v q="$qs" 'BEGIN {printf "%.3f", (c > 0 ? c : 0.01) / (q > 0 ? q : 0.01)}')")
      [[ $dest == file ]] &&
        synced+=("$(awk -v c="$ss" -v q="$qs" 'BEGIN {printf "%.3f", (c > 0 ? c : 0.01) / (q > 0 ? q : 0.01)}')")
      curl_cpu+=("$cc")
      our_cpu+=("$qc")
      ((ck > curl_peak)) && curl_peak=$ck
      ((qk > our_peak)) && our_peak=$qk
    done
    printf '%-6s %-9s %10s %10s %7s %6s MiB %6s MiB %7s s %7s s\n' "$format" "$dest" \
      "$(printf '%s\n' "${curl_rates[@]}" | median)" "$(printf '%s\n' "${our_rates[@]}" | median)" \
      "$(printf '%s\n' "${ratios[@]}" | median)" "$((curl_peak / 1024))" "$((our_peak / 1024))" \
      "$(printf '%s\n' "${curl_cpu[@]}" | median)" "$(printf '%s\n' "${our_cpu[@]}" | median)"
    ((${#synced[@]})) && printf '%-6s %-9s ratio against curl followed by a sync of the file: %s\n' \
      "$format" "$dest" "$(printf '%s\n' "${synced[@]}" | median)"
  done
done
echo "targets: ratio (median of pairs) at least 0.9; our peak under 16 MiB (CPU: user+system, median)"
