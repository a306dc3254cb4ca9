#!/usr/bin/env bash
# Installs the Debian packages that building and testing pagepoke needs.
# Idempotent: when every package is present it does nothing (not even apt-get update).
# Unicorn 2.1.1 comes from Debian 13's archive into a prefix of this tree (install-unicorn.sh).
set -euo pipefail

packages=(
  # the image: clang/lld for i386 and clang's i386 builtins (64-bit division), and the fuzzing runtime
  clang lld libclang-rt-14-dev
  # the host build: CMake, 32-bit host libraries for the unit tests, GoogleTest sources and 64-bit archives
  cmake make pkg-config g++ g++-multilib libc6-dev-i386 googletest libgtest-dev libgmock-dev
  # the reference machine
  libelf-dev libcli11-dev libfmt-dev nlohmann-json3-dev libcapstone-dev
  # real Multiboot loaders and the log collector
  qemu-system-x86 grub-pc-bin grub-common xorriso mtools gdb binutils
  # the runner's test of the verdict's colour runs it on a pseudo-terminal (script)
  bsdutils
  # the second PC (the runner's --pc bochs): Bochs with its internal debugger, its BIOS and
  # VGA BIOS, and the terminal display, the one display of Debian's build that runs headless
  bochs bochsbios vgabios bochs-term
  # the Python tools (/usr/bin/python3, ELF files read with pyelftools), the result schema's
  # test and the documentation's example check
  python3 python3-jsonschema python3-pyelftools
  # the layout check of the C++ sources (CTest format.clang_format)
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The reference machine's CPU core, Unicorn 2.1.1, in a prefix of this tree.
bash "$(dirname "$0")/install-unicorn.sh"
