#!/bin/sh
# The guest's first process: mounts what an appliance has, loads the modules, runs this
# boot's phase and powers off. A VEXO-DONE line on the console tells as each test ends; at
# the end each test's output is framed by VEXO-BEGIN and VEXO-RESULT lines. The host reads
# both.
export PATH=/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/shm /dev/pts
# fresh DIR: a tmpfs on DIR, as an appliance has. A checkout that lies there (a clone under
# /tmp) came in the initramfs at its own path: it stays reachable over the tmpfs.
fresh() {
  mkdir -p /.initrd
  mv "$1" "/.initrd$1"
  mkdir "$1"
  mount -t tmpfs "${1#/}" "$1"
  for e in "/.initrd$1"/*; do
    [ -d "$e" ] || continue
    mkdir "$1/${e##*/}"
    mount --bind "$e" "$1/${e##*/}"
  done
}
fresh /tmp
fresh /run
mount -t tmpfs shm /dev/shm
mount -t devpts devpts /dev/pts
mount -t cgroup2 cgroup2 /sys/fs/cgroup 2>/dev/null
for m in crc32c_generic loop fuse ext4 overlay vfat nls_cp437 nls_ascii nls_iso8859-1 nls_utf8 btrfs; do
  modprobe "$m" || echo "armv7-system: modprobe $m failed"
done
for m in cfi_util cfi_cmdset_0001 gen_probe cfi_probe redboot physmap; do
  insmod "/lib/modules/$(uname -r)/extra/$m.ko" || echo "armv7-system: insmod $m failed"
done
phase=$(sed -n 's/.*vexo\.phase=\([0-9]*\).*/\1/p' /proc/cmdline)

# run NAME DIR PROGRAM ARGS...: one test, its output and outcome kept under /tmp/vexo-results.
run() {
  name=$1 dir=$2
  shift 2
  out=/tmp/vexo-results/$(echo "$name" | tr / _)
  (cd "$dir" && "$@") >"$out.out" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then
    echo failed >"$out.status"
  elif grep -q '^\[  SKIPPED \]' "$out.out"; then
    echo skipped >"$out.status"
  else
    echo passed >"$out.status"
  fi
  # One line as each test ends, for the host to show while the guest runs on.
  echo "VEXO-DONE $(cat "$out.status") $name"
}

# Prints the kept outcomes, framed, in the order the tests were listed.
report() {
  for name in "$@"; do
    echo "VEXO-BEGIN $name"
    out=/tmp/vexo-results/$(echo "$name" | tr / _)
    cat "$out.out"
    echo "VEXO-RESULT $(cat "$out.status" 2>/dev/null || echo failed) $name"
  done
}

mkdir -p /tmp/vexo-results
if [ "$phase" = 1 ]; then
  # The tests run side by side on the guest's processors, as ctest -j runs them.
  shards=$(grep -c ^processor /proc/cpuinfo)
  i=0
  while [ $i -lt "$shards" ]; do
    awk -v n="$shards" -v k=$i 'NR % n == k' /etc/vexo-tests | while read -r name dir prog args; do
      run "$name" "$dir" "$prog" $args
    done &
    i=$((i + 1))
  done
  wait
  report $(cut -d' ' -f1 /etc/vexo-tests)
  run RealFlash.WriteDirectory / /usr/libexec/vexo/mtd_real_flash --gtest_filter=RealFlash.WriteDirectory
  report RealFlash.WriteDirectory
else
  run RealFlash.KernelReadsOurDirectory / /usr/libexec/vexo/mtd_real_flash --gtest_filter=RealFlash.KernelReadsOurDirectory
  run RealFlash.PartitionAccess / /usr/libexec/vexo/mtd_real_flash --gtest_filter=RealFlash.PartitionAccess
  report RealFlash.KernelReadsOurDirectory RealFlash.PartitionAccess
fi
sync
poweroff -f
