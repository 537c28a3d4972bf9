#!/bin/sh
# The guest's first process: mounts what an appliance has, loads the modules, runs this
# boot's phase and powers off. A VEXO-DONE line on the console tells as each test ends, with
# its seconds; at the end each test's output is framed by VEXO-BEGIN and VEXO-RESULT lines.
# The host reads both. Phases (vexo.phase): "tests" runs the list /etc/vexo-tests.N of
# vexo.list=N; 1 writes the flash directory, 2 reads it back after the reboot.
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
phase=$(sed -n 's/.*vexo\.phase=\([a-z0-9]*\).*/\1/p' /proc/cmdline)
list=/etc/vexo-tests.$(sed -n 's/.*vexo\.list=\([0-9]*\).*/\1/p' /proc/cmdline)

# run NAME LIMIT DIR PROGRAM ARGS...: one test, stopped after LIMIT seconds, so a test that
# hangs fails alone; its output and outcome kept under /tmp/vexo-results.
run() {
  name=$1 limit=$2 dir=$3
  shift 3
  out=/tmp/vexo-results/$(echo "$name" | tr / _)
  start=$(date +%s)
  (cd "$dir" && exec timeout -k 10 "$limit" "$@") </dev/null >"$out.out" 2>&1
  rc=$?
  secs=$(($(date +%s) - start))
  if [ $rc -ne 0 ]; then
    [ "$secs" -lt "$limit" ] || echo "armv7-system: stopped after its limit of $limit s" >>"$out.out"
    echo failed >"$out.status"
  elif grep -q '^\[  SKIPPED \]' "$out.out"; then
    echo skipped >"$out.status"
  else
    echo passed >"$out.status"
  fi
  # One line as each test ends, for the host to show while the guest runs on and to
  # order the next run by.
  echo "VEXO-DONE $(cat "$out.status") $name $secs"
}

# Runs the list's tests until none is left. Each worker takes the next test nobody has
# taken (mkdir is the claim), so a long test never holds up a fixed share of the rest.
worker() {
  n=0
  while read -r name limit dir prog args; do
    n=$((n + 1))
    mkdir /tmp/vexo-claims/$n 2>/dev/null || continue
    run "$name" "$limit" "$dir" "$prog" $args
  done <"$list"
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

mkdir -p /tmp/vexo-results /tmp/vexo-claims
flash=/usr/libexec/vexo/mtd_real_flash
case $phase in
tests)
  # The tests run side by side on the guest's processors, as ctest -j runs them.
  jobs=$(grep -c ^processor /proc/cpuinfo)
  i=0
  while [ $i -lt "$jobs" ]; do
    worker &
    i=$((i + 1))
  done
  wait
  report $(cut -d' ' -f1 "$list")
  ;;
1)
  run RealFlash.WriteDirectory 300 / $flash --gtest_filter=RealFlash.WriteDirectory
  report RealFlash.WriteDirectory
  ;;
2)
  run RealFlash.KernelReadsOurDirectory 300 / $flash --gtest_filter=RealFlash.KernelReadsOurDirectory
  run RealFlash.PartitionAccess 300 / $flash --gtest_filter=RealFlash.PartitionAccess
  report RealFlash.KernelReadsOurDirectory RealFlash.PartitionAccess
  ;;
esac
sync
poweroff -f
