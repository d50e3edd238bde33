# Sourced by the tunnel benchmarks: the three paths a small webhook takes to the same reference
# nginx on loopback, started for one run and stopped when the script exits.
#   1. the sandbox's ingest URL, carried by `quillmar tunnel` to nginx,
#   2. an `ssh -R` remote forward through a throw-away sshd on loopback,
#   3. nginx directly.
#
#   start_paths CLIENT_EXE SANDBOX_EXE [SANDBOX_ARGS...]
#
# sets: work (a temporary folder, removed on exit; see procs.sh), nginx_port, nginx_pids (master
# and workers, comma-separated), origin and endpoint (the sandbox and the tunnel's endpoint),
# tunnel_pid, sandbox_pid, forward_port (the ssh -R forward's listening port), ssh_pid and sshd_pids (the
# processes sshd started for the forward's connection, comma-separated).

source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
source "$(dirname "${BASH_SOURCE[0]}")/procs.sh"

paths_check_tools() {
  local tool
  for tool in wrk nginx curl ssh ssh-keygen python3; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not installed" >&2; exit 1; }
  done
  sshd_exe=$(command -v sshd || echo /usr/sbin/sshd)
  [[ -x $sshd_exe ]] || { echo "$0: sshd is not installed (openssh-server)" >&2; exit 1; }
}

wait_for() {  # URL LOG: up to 30 s until URL answers a POST with success; shows LOG if not
  for _ in $(seq 300); do
    curl -sf -o /dev/null --max-time 1 -d '{}' "$1" && return 0
    sleep 0.1
  done
  echo "$0: $1 did not come up:" >&2
  cat "$2" >&2
  exit 1
}

descendants() {  # PID: every process below PID, one a line
  local p
  for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done
}

start_paths() {
  local client_exe=$1 sandbox_exe=$2
  shift 2
  paths_check_tools

  nginx_port=$(free_port)
  write_nginx_conf "$work/nginx" "$nginx_port" '{"ok":true}'
  start "$work/nginx.out" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
  local nginx_master=${pids[-1]}
  wait_for "http://127.0.0.1:$nginx_port/hook.json" "$work/nginx/error.log"
  nginx_pids=$( (echo "$nginx_master"; descendants "$nginx_master") | paste -sd, -)

  start_sandbox "$sandbox_exe" "$@"
  endpoint=$(new_endpoint)

  # The tunnel client, with its own empty configuration directory.
  mkdir -m 700 "$work/config"
  QUILLMAR_TOKEN=$(cat "$work/token") XDG_CONFIG_HOME=$work/config \
    start "$work/tunnel.out" "$client_exe" tunnel --server "$origin" --endpoint "$endpoint" \
    --target "http://127.0.0.1:$nginx_port"
  tunnel_pid=${pids[-1]}
  wait_for_line "$work/tunnel.out" 'туннель открыт'
  wait_for "$origin/t/$endpoint/hook.json" "$work/tunnel.out"

  # A throw-away sshd on loopback that lets one generated key in, and a remote forward through it.
  local ssh_port
  ssh_port=$(free_port)
  forward_port=$(free_port)
  mkdir -m 700 "$work/ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/id"
  cp "$work/ssh/id.pub" "$work/ssh/authorized_keys"
  cat >"$work/ssh/sshd_config" <<END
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
END
  # As root, sshd insists on its privilege separation directory, which only its service creates.
  [[ $(id -u) -ne 0 || -d /run/sshd ]] || install -d -m 755 /run/sshd
  start "$work/sshd.out" "$sshd_exe" -D -e -f "$work/ssh/sshd_config"
  local sshd_pid=${pids[-1]}
  wait_for_line "$work/sshd.out" 'Server listening on'
  start "$work/ssh.out" ssh -N -F /dev/null -i "$work/ssh/id" -p "$ssh_port" \
    -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
    -R "127.0.0.1:$forward_port:127.0.0.1:$nginx_port" 127.0.0.1
  ssh_pid=${pids[-1]}
  wait_for "http://127.0.0.1:$forward_port/hook.json" "$work/ssh.out"
  # The forward's far end: the processes sshd started for its connection.
  sshd_pids=$(descendants "$sshd_pid" | paste -sd, -)
}
