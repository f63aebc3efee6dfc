#!/usr/bin/env bash
# Transfer-list replay of 1 GiB of new data (one "new" command over 262144
# blocks); throughput and peak memory, with a plain copy of the same bytes
# (flushed to disk like the replay's image) for scale.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 1G /dev/urandom > system.new.dat
printf '4\n262144\n0\n0\nerase 2,0,262144\nnew 2,0,262144\n' > system.transfer.list
cat system.new.dat > /dev/null
OUTFILE="$work/out.img" /usr/bin/time -v "$tarvok" stl system.new.dat 2> time.txt
grep -E "Elapsed|Maximum resident" time.txt
cmp system.new.dat out.img && echo "image identical"
OUTFILE="$work/out.img" hyperfine -N -w 1 -r 5 \
  "dd if=$work/system.new.dat of=$work/copy.img bs=1M conv=fsync status=none" \
  "$tarvok stl=$work/system.transfer.list $work/system.new.dat"
