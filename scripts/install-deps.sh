#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, only what is missing.
set -euo pipefail

host_pkgs=(cmake ninja-build g++ make pkg-config python3 libgtest-dev libgmock-dev libbenchmark-dev
           dosfstools mtd-utils
           libsodium-dev libjson-c-dev libicu-dev fuse3 libfuse3-dev python3-nacl
           e2fsprogs btrfs-progs util-linux kmod rsync
           tzdata xz-utils pacemaker-cli-utils crmsh
           crossbuild-essential-armhf qemu-user
           qemu-system-arm linux-source-6.1 cpio)
arm_pkgs=(libgtest-dev:armhf libsodium-dev:armhf libjson-c-dev:armhf libicu-dev:armhf libc6-dev:armhf
          libfuse3-dev:armhf)

missing=()
for p in "${host_pkgs[@]}" "${arm_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
