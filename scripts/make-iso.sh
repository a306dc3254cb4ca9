#!/usr/bin/env bash
# Builds a bootable GRUB 2 ISO (BIOS) that boots the image through the Multiboot protocol.
#
#   scripts/make-iso.sh IMAGE OUT.iso [GRUB_CFG [NAME=FILE...]]
#
# GRUB_CFG defaults to scripts/grub.cfg. The ISO holds /boot/pagepoke (the image),
# /boot/pagepoke.cfg (a copy of the menu, loaded as the module), /boot/grub/grub.cfg and
# each further FILE as /boot/NAME.
# Only the GRUB modules the menu needs are installed, which keeps the build to a fraction
# of a second.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { sed -n '2,10p' "$0"; exit 1; }
image=$1
iso=$2
cfg=${3:-$here/grub.cfg}
shift $(($# < 3 ? $# : 3))

root=$(mktemp -d)
# grub-mkrescue's messages go beside the tree, not into it: xorriso packs the tree while
# they are written, and a file that grows under it fails the build.
log=$(mktemp)
trap 'rm -rf "$root" "$log"' EXIT
mkdir -p "$root/boot/grub"
cp "$image" "$root/boot/pagepoke"
cp "$cfg" "$root/boot/grub/grub.cfg"
cp "$cfg" "$root/boot/pagepoke.cfg"
for extra in "$@"; do
  cp "${extra#*=}" "$root/boot/${extra%%=*}"
done

mkdir -p "$(dirname "$iso")"
grub-mkrescue -o "$iso" --locales= --fonts= --themes= \
  --install-modules="multiboot normal configfile iso9660 biosdisk" "$root" >/dev/null 2>"$log" \
  || { cat "$log" >&2; exit 1; }
