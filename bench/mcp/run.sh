#!/usr/bin/env bash
# quillmar mcp against the reference MCP server (server-everything) and a minimal Node echo
# server over stdio, all driven by the official SDK client in the same run: spawn to
# initialize, sequential pings per second, tools/list p50.
# Usage: bench/mcp/run.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: bench/mcp/run.sh <build dir>}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home QUILLMAR_CONFIG=$home/config.json QUILLMAR_NO_UPDATE_CHECK=1 \
  node bench/mcp/mcp_bench.mjs "$build/src/quillmar/quillmar"
