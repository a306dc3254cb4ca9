#!/usr/bin/env bash
# Unicorn 2.1.1, the CPU core of the reference machine, in a project-local prefix.
#
# Debian 12 ships Unicorn 2.0.1, whose x86 page walk checks the tables but does not
# translate through them. Debian 13 ("trixie") ships 2.1.1, which does; its only dependency
# is libc6 (>= 2.34), which Debian 12 meets. The two packages are downloaded from the same
# Debian archive the machine already uses, through a private apt configuration that knows
# only the trixie suite, and unpacked into .deps/unicorn-2.1.1/ of this tree. Nothing is
# installed system-wide and nothing else comes from trixie.
#
# Idempotent: when the prefix holds the library and its header, it does nothing.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
version=2.1.1-2+b2
prefix=${UNICORN_PREFIX:-$top/.deps/unicorn-2.1.1}
lib=$prefix/root/usr/lib/x86_64-linux-gnu/libunicorn.a # the machine links it statically
header=$prefix/root/usr/include/unicorn/unicorn.h
[ -f "$lib" ] && [ -f "$header" ] && exit 0

# The machine's own Debian mirror: the first URI of its main archive (not the security one).
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
           /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
           /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "install-unicorn: no Debian mirror found in the apt sources" >&2; exit 1; }

echo "install-unicorn: Unicorn $version from the trixie suite of $mirror into $prefix"
work=$prefix/apt
rm -rf "$work" "$prefix/root"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$prefix/root"
echo "deb $mirror trixie main" > "$work/trixie.list"
apt_opts=(-o "Dir::Etc::sourcelist=$work/trixie.list" -o Dir::Etc::sourceparts=-
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
          -o APT::Sandbox::User=root -qq)
apt-get "${apt_opts[@]}" update
(cd "$work" && apt-get "${apt_opts[@]}" download "libunicorn2t64=$version" "libunicorn-dev=$version")
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$prefix/root"; done
rm -rf "$work"
[ -f "$lib" ] && [ -f "$header" ] || { echo "install-unicorn: the packages did not hold $lib" >&2; exit 1; }
