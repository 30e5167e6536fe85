#!/usr/bin/env bash
# Installs the Debian packages the build needs (as root), or prints the apt line.
# Usage: deps.sh [extra packages...]
# When another apt or dpkg holds the package manager's lock, waits for it (a message,
# then a retry every PIPIDECAY_APT_RETRY seconds, default 5) up to PIPIDECAY_APT_WAIT
# seconds (default 600).
set -euo pipefail
pkgs=(build-essential cmake libgsl-dev libopenblas-dev liblapacke-dev libgtest-dev "$@")
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:"
  echo "  apt-get install -y ${missing[*]}"
  exit 1
fi

wait_limit="${PIPIDECAY_APT_WAIT:-600}"
retry="${PIPIDECAY_APT_RETRY:-5}"
[[ "$wait_limit" =~ ^[0-9]+$ ]] || { echo "deps.sh: PIPIDECAY_APT_WAIT must be a number of seconds" >&2; exit 1; }
[[ "$retry" =~ ^[0-9]*\.?[0-9]+$ ]] || { echo "deps.sh: PIPIDECAY_APT_RETRY must be a number of seconds" >&2; exit 1; }
deadline=$(( SECONDS + wait_limit ))

# Runs apt-get with the given arguments; while it fails because another process holds
# a lock of apt or dpkg, says so once and tries again until the deadline. apt-get
# itself also waits for the dpkg lock (DPkg::Lock::Timeout) within the time left.
apt_get() {
  local log status said=0
  log="$(mktemp)"
  while true; do
    local left=$(( deadline - SECONDS ))
    [ "$left" -ge 0 ] || left=0
    status=0
    apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>"$log" || status=$?
    if [ "$status" -eq 0 ]; then
      cat "$log" >&2; rm -f "$log"; return 0
    fi
    if ! grep -qiE "could not (get|open) lock|unable to acquire|is another process using it" "$log"; then
      cat "$log" >&2; rm -f "$log"; return "$status"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      cat "$log" >&2; rm -f "$log"
      echo "deps.sh: the package manager is still locked by another process after ${wait_limit} s; try again later" >&2
      return 1
    fi
    if [ "$said" -eq 0 ]; then
      echo "Waiting for another apt or dpkg to finish (up to ${wait_limit} s): $(grep -iE 'lock' "$log" | head -1)"
      said=1
    fi
    sleep "$retry"
  done
}

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
apt_get install -y -qq "${missing[@]}" >/dev/null
