#!/usr/bin/env bash
# Fetches Debian's libzstd source package into DIR (the build's own folder) and
# prints the path of the unpacked tree. It uses a private apt configuration
# under DIR, so the machine's own source lists stay untouched; apt checks the
# archive's signed hashes. Nothing is installed.
set -euo pipefail
dir=${1:?usage: fetch-zstd-source.sh DIR [VERSION]}
version=${2:-1.5.4+dfsg2-5}
upstream=${version%%+*}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
tree=$(ls -d "$dir"/libzstd-"$upstream"*/lib 2>/dev/null | head -n 1 || true)
if [ -n "$tree" ] && [ -f "$tree/zstd.h" ]; then
  dirname "$tree"
  exit 0
fi
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || { echo "no Debian mirror configured" >&2; exit 1; }
mkdir -p "$dir/apt/parts" "$dir/apt/lists/partial"
cat > "$dir/apt/parts/src.sources" <<STANZA
Types: deb-src
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
STANZA
opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/apt/parts"
      -o Dir::State::Lists="$dir/apt/lists" -o APT::Sandbox::User=root)
apt-get "${opts[@]}" -qq update >&2
(cd "$dir" && apt-get "${opts[@]}" -qq source --download-only "libzstd=$version" >&2)
(cd "$dir" && dpkg-source -x "libzstd_${version#*:}.dsc" >&2)
tree=$(ls -d "$dir"/libzstd-"$upstream"*/lib | head -n 1)
dirname "$tree"
