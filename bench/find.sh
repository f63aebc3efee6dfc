#!/usr/bin/env bash
# -f over a 2 GiB file against grep -c -a -F for the same pattern.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok="$top/build/tarvok"
work=${BENCH_DIR:-$(mktemp -d)}
trap 'rm -rf "$work"' EXIT
head -c 2G /dev/urandom > "$work/rand.bin"
for at in 1000000000 2000000000; do
  printf 'TARVOKNEEDLE' | dd of="$work/rand.bin" bs=1 seek=$at conv=notrunc status=none
done
cat "$work/rand.bin" > /dev/null   # both start from a warm page cache
hyperfine -N -w 1 -r 5 \
  "grep -c -a -F TARVOKNEEDLE $work/rand.bin" \
  "$tarvok -f TARVOKNEEDLE $work/rand.bin"
