#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and the machine lacks.
# Idempotent and quiet when everything is already there. clang and its runtimes (sanitizers, libFuzzer) build
# everything, `make fuzz` included; with "bench", the comparators of `make bench` (rsync) and
# strace (bench/copy_engine_syscalls.py); the ordinary build and tests do without them.
set -euo pipefail

packages=(
  build-essential clang libclang-rt-dev cmake ccache pkg-config lld
  libace-dev libace-ssl-dev
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-thread-dev
  libboost-program-options-dev libboost-date-time-dev libboost-locale-dev
  libssl-dev openssl libxml2-dev libxml2-utils zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 libpam0g-dev attr acl libcap2-bin rsync fdisk gdisk lsof ntfs-3g qemu-utils dosfstools e2fsprogs
  # The ZIP readers the archive tests check every archive with: unzip, 7-Zip's 7z, libarchive's bsdtar (and
  # python's zipfile).
  unzip p7zip-full libarchive-tools
)
if [ "${1:-}" = bench ]; then
  packages+=(rsync strace)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# Another install on the machine (a second build, an unattended upgrade) holds the package manager's lock for a
# while: wait for it, at most LOCK_WAIT_SECONDS, instead of failing at once (apt-get is refused at once over the
# lock, and is tried again every few seconds).
LOCK_WAIT_SECONDS=${LOCK_WAIT_SECONDS:-600}
apt_get() {
  local waited=0 output
  while :; do
    if output=$($SUDO apt-get "$@" 2>&1); then
      return 0
    fi
    if ! grep -q -e "Could not get lock" -e "Unable to acquire" -e "Unable to lock" <<<"$output" ||
       [ "$waited" -ge "$LOCK_WAIT_SECONDS" ]; then
      printf '%s\n' "$output" >&2
      return 1
    fi
    [ "$waited" -eq 0 ] && echo "Waiting for the package manager's lock (another install is running), at most ${LOCK_WAIT_SECONDS} s"
    sleep 5
    waited=$((waited + 5))
  done
}

# The package lists may be stale or absent on a new machine; refresh them once before installing.
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
