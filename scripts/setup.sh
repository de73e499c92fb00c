#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, when it
# is missing. Safe to run again.
set -euo pipefail
packages=(cmake g++ make binutils python3 dpkg-dev libgtest-dev libzstd-dev zstd libzydis-dev
          qemu-system-x86 qemu-system-data seabios ovmf ovmf-ia32 sbsigntool openssl libssl-dev
          swtpm swtpm-tools efitools tpm2-tools clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
