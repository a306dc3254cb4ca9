#!/usr/bin/env bash
# Installs the Debian packages that building and testing pagepoke needs.
# Idempotent: when every package is present it does nothing (not even apt-get update).
set -euo pipefail

packages=(
  # the image: clang/lld for i386 and clang's i386 builtins (64-bit division), and the fuzzing runtime
  clang lld libclang-rt-14-dev
  # the host build: CMake, 32-bit host libraries for the unit tests, GoogleTest sources and 64-bit archives
  cmake make pkg-config g++ g++-multilib libc6-dev-i386 googletest libgtest-dev libgmock-dev
  # the reference machine
  libunicorn-dev libelf-dev libcli11-dev libfmt-dev nlohmann-json3-dev libcapstone-dev
  # real Multiboot loaders and the log collector
  qemu-system-x86 grub-pc-bin grub-common xorriso mtools gdb
  # the result schema's test and the documentation's example check
  python3 python3-jsonschema
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
