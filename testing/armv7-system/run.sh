#!/usr/bin/env bash
# The armv7 system tier: boots Debian's armmp kernel under qemu-system-arm and runs, inside,
# the armv7 tests that qemu-user cannot run (seccomp, FUSE device requests, loop devices of
# other filesystems), then the real-flash tier on the emulated CFI NOR flash: our FIS
# directory is written at the first boot and read back by the kernel's own RedBoot parser at
# the second.
#   run.sh BUILD-ARMHF CACHE
# BUILD-ARMHF is the cross build whose ctest run wrote armhf-junit.xml; CACHE is kept between
# runs (setup.sh fills it). Prints "N passed, N failed, N skipped" and exits 1 on a failure.
# The tests run in several guests side by side (VEXO_GUESTS of VEXO_GUEST_CPUS processors
# each; by default as many 2-processor guests as the host has pairs of cores), the flash
# round trip in a guest of its own beside them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD-ARMHF CACHE}" && pwd)
cache=${2:?usage: run.sh BUILD-ARMHF CACHE}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

abi=$("$here/setup.sh" "$cache" | tail -n 1)
work="$cache/run"
rm -rf "$work"
mkdir -p "$work"

# The flash simulator's daemon as the guest runs it: armhf, where the tests expect the host's.
cmake -S "$src/testing/flashsim/daemon" -B "$cache/flashsimd" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/armhf.cmake" >"$cache/flashsimd.log" 2>&1 &&
  cmake --build "$cache/flashsimd" >>"$cache/flashsimd.log" 2>&1 ||
  { cat "$cache/flashsimd.log" >&2; exit 1; }

# What to run: every armv7 test that skipped under qemu-user, with its command and directory.
# VEXO_GUEST_TESTS (an extended regular expression) narrows the list, for a quicker look.
python3 "$here/select_tests.py" "$build" | grep -E "^(${VEXO_GUEST_TESTS:-.*}) " >"$work/tests.txt" || true

# Several small guests rather than one large one: the emulator's processors of one guest
# wait on each other at every flush of the translation buffers, which the tests' many
# short processes cause all the time. Each guest takes a share, the longest tests first by
# the seconds each took in the last run.
cpus=${VEXO_GUEST_CPUS:-2}
guests=${VEXO_GUESTS:-$(($(nproc) / cpus))}
[ "$guests" -ge 1 ] || guests=1
# A build without a run of its own (a fresh clone, as CI has) takes the times the tree
# carries: measured in one whole run of the tier, they share the tests out evenly.
durations="$cache/durations"
[ -f "$durations" ] || durations="$here/durations"
python3 "$here/schedule.py" "$work/tests.txt" "$durations" "$guests" "$work/tests"

# The guest's root: the armhf user space merged under /usr as on the host, busybox for the
# rest, the kernel modules the tests need, our flash modules, the test programs at their
# build-tree paths (stripped) and the sources they read fixtures from.
root="$work/root"
mkdir -p "$root/usr"
cp -a "$cache/guest/." "$root/"
for d in bin sbin lib; do
  if [ -d "$root/$d" ] && [ ! -L "$root/$d" ]; then
    mkdir -p "$root/usr/$d"
    cp -a "$root/$d/." "$root/usr/$d/"
    rm -rf "${root:?}/$d"
  fi
  ln -s "usr/$d" "$root/$d"
done
cp "$cache/kernel/bin/busybox" "$root/usr/bin/busybox"
for applet in $("$cache/kernel/bin/busybox" --list 2>/dev/null || qemu-arm -L / "$cache/kernel/bin/busybox" --list); do
  [ -e "$root/usr/bin/$applet" ] || [ -e "$root/usr/sbin/$applet" ] || ln -s busybox "$root/usr/bin/$applet"
done
ln -sf dash "$root/usr/bin/sh"
ln -sf python3.11 "$root/usr/bin/python3"
arm-linux-gnueabihf-gcc -O2 -static -Wall -Wextra -Werror -o "$root/usr/bin/qemu-arm" "$here/guest-emulator.c"
mkdir -p "$root"/{proc,sys,dev,tmp,run,mnt,etc,root} "$root"/var/{log,lib,tmp,spool}
ln -s ../run "$root/var/run"
ln -s ../run/lock "$root/var/lock"
cp /etc/passwd /etc/group "$root/etc/"
kmods="$root/lib/modules/$abi"
mkdir -p "$kmods/extra"
cp "$cache/kernel/lib/modules/$abi"/modules.* "$kmods/"
for m in crc32c_generic fuse loop ext4 overlay vfat nls_cp437 nls_ascii nls_iso8859-1 nls_utf8 btrfs; do
  for f in $(sed -n "s|^\(kernel/[^:]*/$m\.ko\):\(.*\)|\1\2|p" "$kmods/modules.dep"); do
    mkdir -p "$kmods/$(dirname "$f")"
    cp "$cache/kernel/lib/modules/$abi/$f" "$kmods/$f"
  done
done
cp "$cache"/mod/*.ko "$kmods/extra/"

mkdir -p "$root$src"
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$root$src" -xf -
# The build tree as the tests know it (their programs, the upgrade tool, stand-ins, the
# libraries they load), without objects and archives; programs stripped.
(cd "$build" && find . -name CMakeFiles -prune -o -name Testing -prune -o -type f \
   ! -name '*.o' ! -name '*.a' ! -name '*.ninja' ! -name '*.cmake' ! -name '*.xml' -print) |
while read -r f; do
  mkdir -p "$root$build/$(dirname "$f")"
  if head -c 4 "$build/$f" | grep -q ELF; then
    arm-linux-gnueabihf-strip -o "$root$build/$f" "$build/$f" 2>/dev/null || cp -p "$build/$f" "$root$build/$f"
  else
    cp -p "$build/$f" "$root$build/$f"
  fi
done
fsd=$build/testing/flashsim/host/flashsimd
mkdir -p "$root$(dirname "$fsd")"
arm-linux-gnueabihf-strip -o "$root$fsd" "$cache/flashsimd/flashsimd"
mkdir -p "$root/usr/libexec/vexo"
for prog in $(find "$build" -name mtd_real_flash -type f); do
  arm-linux-gnueabihf-strip -o "$root/usr/libexec/vexo/mtd_real_flash" "$prog"
done
for g in $(seq "$guests"); do cp "$work/tests.$g" "$root/etc/vexo-tests.$g"; done
install -m 0755 "$here/guest-init.sh" "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initrd.gz")

# A 64 MiB flash bank behind the first one; the kernel sees both as one 128 MiB device.
# Erased, as a new chip comes; each guest has its own.
head -c 64M /dev/zero | tr '\0' '\377' >"$work/flash.img"
boot() {  # boot NAME CPUS FLASH CMDLINE: one guest, its console in NAME.log
  timeout 3600 qemu-system-arm -M virt -cpu cortex-a15 -smp "$2" -m 1024 -nographic -no-reboot -nic none \
    -kernel "$cache/kernel/boot/vmlinuz-$abi" -initrd "$work/initrd.gz" \
    -append "console=ttyAMA0 quiet panic=-1 $4" \
    -drive if=pflash,unit=1,format=raw,file="$3" </dev/null >"$work/$1.log" 2>&1 || true
}
logs=("$work/flash1.log" "$work/flash2.log")
for g in $(seq "$guests"); do
  [ -s "$work/tests.$g" ] && logs+=("$work/guest$g.log")
done
touch "${logs[@]}"
echo "armv7-system: booting the test guests ($((${#logs[@]} - 2)), of $cpus processors each) and the flash guest; a line per test as it ends"
(
  for g in $(seq "$guests"); do
    [ -s "$work/tests.$g" ] || continue
    cp "$work/flash.img" "$work/guest$g.flash"
    boot "guest$g" "$cpus" "$work/guest$g.flash" "vexo.phase=tests vexo.list=$g" &
  done
  # The flash directory written at the first boot is read back by the kernel at the second.
  boot flash1 1 "$work/flash.img" vexo.phase=1 && boot flash2 1 "$work/flash.img" vexo.phase=2 &
  wait
) &
machines=$!
"$here/progress.sh" "$machines" $(($(wc -l <"$work/tests.txt") + 3)) "${logs[@]}" || true
wait "$machines" || true

# Each test's seconds, for the next run's order; tests this run left out keep theirs.
{ cat "${logs[@]}" | tr -d '\r' | awk '$1 == "VEXO-DONE" && NF == 4 && $4 ~ /^[0-9]+$/ { print $3, $4 }'
  cat "$cache/durations" 2>/dev/null || true
} | awk '!seen[$1]++' >"$cache/durations.new" && mv "$cache/durations.new" "$cache/durations"

{ cut -d' ' -f1 "$work/tests.txt"
  printf '%s\n' RealFlash.WriteDirectory RealFlash.KernelReadsOurDirectory RealFlash.PartitionAccess
} >"$work/expected.txt"
python3 "$here/report.py" "$work/expected.txt" "${logs[@]}"
