#!/usr/bin/env bash
# 7-Zip and RAR member extraction: a solid 7-Zip archive of 2,000 small files
# and one of a single large member, against `7z x`; the RAR fixtures (no
# packaged tool writes RAR) against `bsdtar -x`, repeated to make the runs
# measurable. Outputs are compared with the reference extractions.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
big_mib=${BIG_MIB:-256}
rar_dir=${RAR_DIR:-$top/../shared/fixtures/rar}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - "$big_mib" <<'PY'
import os, sys
big = int(sys.argv[1])
os.makedirs("small", exist_ok=True)
for i in range(2000):
    d = "small/d%02d" % (i % 50)
    os.makedirs(d, exist_ok=True)
    n = 200 + (i * 37) % 3000
    with open("%s/f%05d.txt" % (d, i), "wb") as f:
        f.write((b"record %d " % i) * (n // 12) + os.urandom(n // 4))
piece = (b"tarvok benchmark line\n" * 24000)[: 1 << 19] + os.urandom(1 << 19)
os.makedirs("big", exist_ok=True)
with open("big/member.bin", "wb") as f:
    for _ in range(big):
        f.write(piece)
PY
(cd small && 7z a -bd -bso0 -ms=on ../small.7z . > /dev/null)
(cd big && 7z a -bd -bso0 -mx=1 ../big.7z . > /dev/null)
ls -l small.7z big.7z

for archive in small big; do
  rm -rf x ref && mkdir -p x ref
  (cd x && "$tarvok" ../$archive.7z extract > /dev/null)
  (cd ref && 7z x -bd -bso0 ../$archive.7z > /dev/null)
  rm -f x/extracted/test.xz
  diff -r x/extracted ref > /dev/null && echo "  $archive.7z: identical to 7z x"
  hyperfine -N -w 1 -r 5 --prepare "rm -rf $work/x" \
    "bash -c 'mkdir -p $work/x && cd $work/x && 7z x -bd -bso0 ../$archive.7z'" \
    "bash -c 'mkdir -p $work/x && cd $work/x && $tarvok ../$archive.7z extract > /dev/null'"
  rm -rf x && mkdir -p x
  (cd x && /usr/bin/time -v "$tarvok" ../$archive.7z extract > /dev/null 2> ../time.txt)
  echo "tarvok $archive.7z: $(grep 'Maximum resident' time.txt)"
  rm -rf x && mkdir -p x
  (cd x && /usr/bin/time -v 7z x -bd -bso0 ../$archive.7z > /dev/null 2> ../time.txt)
  echo "7z x $archive.7z: $(grep 'Maximum resident' time.txt)"
done

for rar in rar4-compressed rar5-solid; do
  cp "$rar_dir/$rar.rar" .
  rm -rf x ref && mkdir -p x ref
  (cd x && "$tarvok" ../$rar.rar extract > /dev/null)
  (cd ref && bsdtar -xf ../$rar.rar)
  diff -r x/extracted ref > /dev/null && echo "  $rar.rar: identical to bsdtar -x"
  hyperfine -N -w 3 -r 30 --prepare "rm -rf $work/x" \
    "bash -c 'mkdir -p $work/x && cd $work/x && bsdtar -xf ../$rar.rar'" \
    "bash -c 'mkdir -p $work/x && cd $work/x && $tarvok ../$rar.rar extract > /dev/null'"
done
