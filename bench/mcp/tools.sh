#!/usr/bin/env bash
# The MCP path of two of the assistant's exchanges beside the same exchanges made directly over
# HTTP in the same run: a replay_request round trip (SDK client -> quillmar mcp -> the sandbox's
# stored request -> the reference nginx) and the wake-up of a waiting wait_for_request (webhook
# sent -> tool result received).
# Usage: bench/mcp/tools.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/nginx.sh
build=${1:?usage: bench/mcp/tools.sh <build dir>}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

nginx_port=$(free_port)
write_nginx_conf "$work/nginx" "$nginx_port" '{"ok":true}'
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$build/src/sandbox/quillmar-sandbox" --listen 127.0.0.1:0 --token "$token" >"$work/sandbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'listening on' "$work/sandbox.log" && break; sleep 0.1; done
origin=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/sandbox.log" | head -n1)

HOME=$work QUILLMAR_CONFIG=$work/config.json QUILLMAR_NO_UPDATE_CHECK=1 QUILLMAR_TOKEN=$token \
  node bench/mcp/tools_bench.mjs "$build/src/quillmar/quillmar" "$origin" "$nginx_port"
