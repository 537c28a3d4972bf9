#!/usr/bin/env bash
# Prepares the armv7 system tier in CACHE (kept between runs): Debian's armmp kernel, the NOR
# flash modules it lacks (built from Debian's own kernel source against the matching headers),
# a static busybox and the armhf user space the guest runs the tests with.
set -euo pipefail
cache=${1:?usage: setup.sh CACHE-DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# The kernel's ABI moves with Debian's updates: ask the metapackage which image it means now.
abi=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
      sed -n 's/^ *Depends: linux-image-\(.*-armmp\)\(:armhf\)\?$/\1/p' | head -n 1)
if [ -z "$abi" ]; then
  apt-get update -q >/dev/null
  abi=$(apt-cache depends linux-image-armmp:armhf |
        sed -n 's/^ *Depends: linux-image-\(.*-armmp\)\(:armhf\)\?$/\1/p' | head -n 1)
fi
[ -n "$abi" ] || { echo "armv7-system: no linux-image-armmp:armhf in the package lists" >&2; exit 1; }
# The guest's user space: what the test programs and the tools they start need on armhf
# (fuse3: the setuid fusermount3 through which another user's FUSE mount is made).
guest_pkgs=(libc6 libstdc++6 libgcc-s1 libsodium23 libjson-c5 libicu72 libfuse3-3 fuse3 dash
            e2fsprogs libext2fs2 libcom-err2 libblkid1 libuuid1 libss2 dosfstools
            mount libmount1 libsmartcols1 libselinux1 libpcre2-8-0 xz-utils liblzma5
            btrfs-progs libzstd1 zlib1g liblzo2-2 libudev1
            python3.11-minimal libpython3.11-minimal libpython3.11-stdlib python3-nacl
            python3-cffi-backend libffi8 libexpat1 libbz2-1.0 libssl3 libcrypt1
            coreutils libacl1 libattr1 libgmp10 rsync libpopt0 libxxhash0 liblz4-1)
guest_all_pkgs=(tzdata)
# A cache made from another list of packages is made again.
stamp="$cache/ready-$abi-$(echo "${guest_pkgs[*]} ${guest_all_pkgs[*]}" | md5sum | cut -c1-8)"
[ -f "$stamp" ] && { echo "$abi"; exit 0; }
rm -rf "$cache"/{debs,kernel,guest,kbuild,mod,ready-*}
mkdir -p "$cache"/{debs,kernel,guest,mod}

common=${abi%-armmp}-common
kver=$(apt-cache show "linux-image-$abi:armhf" | sed -n 's/^Source: linux (\(.*\))$/\1/p' | head -n 1)
major=$(echo "$abi" | cut -d. -f1-2)

kernel_pkgs=("linux-image-$abi" "linux-headers-$abi" "linux-kbuild-$major" busybox-static)

(cd "$cache/debs" &&
 apt-get download -q "${kernel_pkgs[@]/%/:armhf}" "${guest_pkgs[@]/%/:armhf}" "${guest_all_pkgs[@]}" "linux-headers-$common" \
   >/dev/null 2>"$cache/debs/download.log") ||
  { cat "$cache/debs/download.log" >&2; exit 1; }

for p in "${kernel_pkgs[@]}" "linux-headers-$common"; do
  dpkg-deb -x "$cache"/debs/"${p}"_*.deb "$cache/kernel"
done
for p in "${guest_pkgs[@]}" "${guest_all_pkgs[@]}"; do
  dpkg-deb -x "$cache"/debs/"${p}"_*.deb "$cache/guest"
done
# dpkg-deb -x leaves out the set-user-ID bit, without which fusermount3 mounts for no user.
chmod u+s "$cache/guest/bin/fusermount3"

depmod -b "$cache/kernel" "$abi"

# Kbuild of the armhf headers: its helper programs are armhf, run here through qemu-arm.
kb="$cache/kbuild"
mkdir -p "$kb"
cp -a "$cache/kernel/usr/src/linux-headers-$abi" "$kb/arch-headers"
cp -a "$cache/kernel/usr/src/linux-headers-$common" "$kb/common"
cp -a "$cache/kernel/usr/lib/linux-kbuild-$major" "$kb/kbuild"
for d in arch-headers common; do
  for l in scripts tools; do
    if [ -L "$kb/$d/$l" ]; then rm "$kb/$d/$l"; ln -s ../kbuild/$l "$kb/$d/$l"; fi
  done
done
sed -i "s|/usr/src/linux-headers-$common|$kb/common|" "$kb/arch-headers/Makefile"
while IFS= read -r f; do
  mv "$f" "$f.arm"
  printf '#!/bin/sh\nexec qemu-arm -L / "$0.arm" "$@"\n' >"$f"
  chmod +x "$f"
done < <(find "$kb/kbuild" -type f -perm -u+x -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print)
# modpost picks its real program by the target's word size from its own path, which qemu
# hides: name the 32-bit little-endian one directly.
printf '#!/bin/sh\nexec qemu-arm -L / "$(dirname "$0")/modpost.real-lsb-32.arm" "$@"\n' \
  >"$kb/kbuild/scripts/mod/modpost"

# The CFI NOR chip driver, the device-tree flash mapping and the RedBoot partition parser.
src=/usr/src/linux-source-$major.tar.xz
[ -f "$src" ] || { echo "armv7-system: $src missing (package linux-source-$major)" >&2; exit 1; }
tar -xJf "$src" -C "$cache/mod" --strip-components=4 \
  "linux-source-$major/drivers/mtd/chips/cfi_util.c" "linux-source-$major/drivers/mtd/chips/gen_probe.c" \
  "linux-source-$major/drivers/mtd/chips/cfi_probe.c" "linux-source-$major/drivers/mtd/chips/cfi_cmdset_0001.c" \
  "linux-source-$major/drivers/mtd/chips/fwh_lock.h" "linux-source-$major/drivers/mtd/parsers/redboot.c" \
  "linux-source-$major/drivers/mtd/maps/physmap-core.c" \
  --wildcards "linux-source-$major/drivers/mtd/maps/physmap-*.h"
cat >"$cache/mod/Kbuild" <<'KBUILD'
obj-m := cfi_util.o gen_probe.o cfi_probe.o cfi_cmdset_0001.o redboot.o physmap.o
physmap-y := physmap-core.o
ccflags-y := -DCONFIG_MTD_PHYSMAP_OF=1 -DCONFIG_MTD_REDBOOT_DIRECTORY_BLOCK=-1 \
             -DCONFIG_MTD_CFI_INTELEXT=1 -DCONFIG_MTD_GEN_PROBE=1
KBUILD
make -s -C "$kb/arch-headers" M="$cache/mod" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- \
  DEB_BUILD_ARCH=amd64 DEB_HOST_ARCH=armhf DEB_HOST_GNU_TYPE=arm-linux-gnueabihf \
  -j "$(nproc)" modules >"$cache/mod/build.log" 2>&1 ||
  { cat "$cache/mod/build.log" >&2; exit 1; }
echo "$kver" >"$stamp"
echo "$abi"
