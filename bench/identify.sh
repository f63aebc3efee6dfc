#!/usr/bin/env bash
# Identification of an 8 GiB input reads only the bytes detection needs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok="$top/build/tarvok"
work=${BENCH_DIR:-$(mktemp -d)}
trap 'rm -rf "$work"' EXIT
# A sparse 8 GiB file: a cpio magic at the start, nothing else allocated.
truncate -s 8G "$work/big.img"
printf '070707' | dd of="$work/big.img" conv=notrunc status=none
hyperfine -N -w 2 -r 20 "$tarvok $work/big.img"
/usr/bin/time -f "peak RSS %M KiB, %e s" "$tarvok" "$work/big.img"
