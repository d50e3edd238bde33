#!/usr/bin/env bash
# Installs the quillmar and quillmar-sandbox packages of this build with dpkg -i, runs the
# installed client and sandbox against each other, removes the packages with dpkg -r and checks
# that none of their files is left.
#
# Usage: install_test.sh DEBDIR BUILT_QUILLMAR
# Exits 77 (skipped) when not root, or when either package is already installed here: the test
# would remove what the machine's owner installed.
set -euo pipefail
debs=$1 built=$2
packages=(quillmar quillmar-sandbox)

if [[ $(id -u) != 0 ]]; then
  echo "skipped: dpkg -i needs root"
  exit 77
fi
for p in "${packages[@]}"; do
  if [[ $(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null) == installed ]]; then
    echo "skipped: $p is installed on this machine"
    exit 77
  fi
done

work=$(mktemp -d)
sandbox=
cleanup() {
  [[ -n $sandbox ]] && kill "$sandbox" 2>/dev/null && wait "$sandbox" 2>/dev/null
  dpkg -r "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# dpkg waits for no one: while another package tool holds its lock, try again for a while.
dpkg_retrying() {
  local tries=60
  until dpkg "$@" >"$work/dpkg.log" 2>&1; do
    grep -q 'lock' "$work/dpkg.log" && ((--tries > 0)) || { cat "$work/dpkg.log" >&2; return 1; }
    sleep 1
  done
}

dpkg_retrying -i "$debs"/quillmar_*.deb "$debs"/quillmar-sandbox_*.deb || fail "dpkg -i"
# What dpkg placed (directories shared with other packages aside).
installed=()
while IFS= read -r path; do
  [[ -d $path ]] || installed+=("$path")
done < <(dpkg -L "${packages[@]}")
for want in /usr/bin/quillmar /usr/bin/quillmar-sandbox \
            /usr/share/bash-completion/completions/quillmar \
            /usr/share/zsh/vendor-completions/_quillmar \
            /usr/share/fish/vendor_completions.d/quillmar.fish \
            /usr/share/doc/quillmar/copyright /usr/share/doc/quillmar-sandbox/copyright; do
  [[ -f $want ]] || fail "$want is not installed"
done

# The installed client is this build's.
[[ $(/usr/bin/quillmar version 2>&1) == "$("$built" version 2>&1)" ]] ||
  fail "quillmar version: $(/usr/bin/quillmar version 2>&1)"

token=install-test-token-0123456789
/usr/bin/quillmar-sandbox --listen 127.0.0.1:0 --token "$token" >"$work/sandbox.out" 2>"$work/sandbox.err" &
sandbox=$!
for _ in $(seq 100); do
  grep -q 'listening on ' "$work/sandbox.out" && break
  sleep 0.1
done
origin=$(sed -n 's/^quillmar-sandbox listening on //p' "$work/sandbox.out")
[[ -n $origin ]] || fail "the installed sandbox did not start: $(cat "$work/sandbox.err")"

out=$(env -i PATH=/usr/bin:/bin HOME="$work" QUILLMAR_CONFIG="$work/config.json" \
      QUILLMAR_TOKEN="$token" QUILLMAR_NO_UPDATE_CHECK=1 \
      timeout 20 /usr/bin/quillmar endpoints --server "$origin" 2>&1) || fail "quillmar endpoints: $out"
[[ $out == "адресов нет — создайте адрес в кабинете" ]] || fail "quillmar endpoints printed: $out"

kill "$sandbox"
wait "$sandbox" || true
sandbox=

dpkg_retrying -r "${packages[@]}" || fail "dpkg -r"
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ -z $status || $status == not-installed ]] || fail "$p is still $status"
done
for path in "${installed[@]}"; do
  [[ ! -e $path ]] || fail "$path is left after dpkg -r"
done
echo "installed, ran and removed: ${#installed[@]} files, nothing left"
