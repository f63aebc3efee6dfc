#!/usr/bin/env bash
# Two modes.
#
#   bench/compare.sh                      tarvok against the standard tools
#   bench/compare.sh OLD_TARVOK NEW_TARVOK  two builds of tarvok (below)
#
# Without arguments every job of the table in README.md ("tarvok against the
# standard tools") runs in one go: each command and its standard tool back to
# back, RUNS times (3), medians of the wall time, peak RSS of tarvok from
# /usr/bin/time. Every tarvok output is compared with the tool's first. The
# table is written into README.md between its markers, ratios first.
# SIZE_MIB= sets the job size (256 by default; the search and the
# unrecognised input use twice that), TARVOK= the binary.
set -euo pipefail
if [ $# -eq 0 ]; then
  exec python3 "$(dirname "$0")/compare-tools"
fi
# Two builds of tarvok on the same inputs in one run: identification, search,
# sparse expansion, LZ4, payload extraction and transfer-list replay.
#
#   bench/compare.sh OLD_TARVOK NEW_TARVOK     (SIZE_MIB=256 by default)
old=$(realpath "$1")
new=$(realpath "$2")
size_mib=${SIZE_MIB:-256}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

truncate -s 8G big.img
printf '070707' | dd of=big.img conv=notrunc status=none
head -c $((size_mib << 20)) /dev/urandom > rand.bin
printf 'TARVOKNEEDLE' >> rand.bin
python3 - "$size_mib" <<'PY'
import os, sys
mib = 1 << 20
n = int(sys.argv[1])
with open("raw.img", "wb") as f:
    for i in range(n):
        k = i % 8
        if k < 4:   f.write(os.urandom(mib))
        elif k < 6: f.write(bytes(mib))
        else:       f.write(b"\x5a\xa5\x0f\xf0" * (mib // 4))
PY
img2simg raw.img sparse.img
lz4 -q -c raw.img > raw.lz4
blocks=$((size_mib * 256))
printf '4\n%d\n0\n0\nnew 2,0,%d\n' "$blocks" "$blocks" > list.txt
mkdir a b

run() {  # label, then the command after the binary
  local label=$1; shift
  echo "== $label"
  hyperfine -N -w 1 -r "${RUNS:-5}" -n before "$old $*" -n after "$new $*" 2>&1 | grep -E 'Time|±|faster|before|after' || true
  for b in "$old" "$new"; do
    /usr/bin/time -f "$(basename "$(dirname "$(dirname "$b")")")/$(basename "$b"): peak RSS %M KiB" "$b" "$@" >/dev/null 2>/tmp/compare-time.txt || true
    tail -n 1 /tmp/compare-time.txt
  done
}
run identify big.img
run find -f TARVOKNEEDLE rand.bin
cd a
run sparse ../sparse.img extract
run lz4 ../raw.lz4 extract
export OUTFILE=$work/out.img
run transferlist stl=../list.txt ../raw.img
