# Sourced by the benchmark scripts: a temporary folder and the background processes of one run,
# all stopped and removed when the script exits, and the sandbox every run talks to.
#
# sets: work (the temporary folder), pids (the processes started), and after start_sandbox:
# sandbox_pid, origin, and $work/token and $work/auth-header (owner-only files).

work=$(mktemp -d)
pids=()
procs_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap procs_cleanup EXIT
trap 'exit 130' INT TERM

start() {  # LOG COMMAND...: runs COMMAND in the background, stopped on exit
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=("$!")
}

# Waits are generous: the machine may be busy with builds while this runs.
wait_for_line() {  # FILE PATTERN: up to 30 s until FILE has a line matching PATTERN
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$0: no \"$2\" in $1:" >&2
  cat "$1" >&2
  exit 1
}

wait_for_url() {  # URL: up to 30 s until URL gives any HTTP answer
  for _ in $(seq 300); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  echo "$0: $1 did not come up" >&2
  exit 1
}

# The sandbox with a random token kept in owner-only files: never on a command line or screen.
start_sandbox() {  # SANDBOX_EXE [SANDBOX_ARGS...]
  local sandbox_exe=$1
  shift
  (umask 077
   head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/token"
   printf 'Authorization: Bearer %s\n' "$(cat "$work/token")" >"$work/auth-header")
  start "$work/sandbox.out" "$sandbox_exe" --listen 127.0.0.1:0 --token-file "$work/token" "$@"
  sandbox_pid=${pids[-1]}
  wait_for_line "$work/sandbox.out" '^quillmar-sandbox listening on '
  origin=$(sed -n 's/^quillmar-sandbox listening on //p' "$work/sandbox.out")
}

new_endpoint() {  # prints the token of a new endpoint of the sandbox's account
  local endpoint
  endpoint=$(curl -s --max-time 5 -X POST -H @"$work/auth-header" -d '{}' \
    "$origin/api/v1/endpoints" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [[ -n $endpoint ]] || { echo "$0: could not create an endpoint" >&2; exit 1; }
  echo "$endpoint"
}
