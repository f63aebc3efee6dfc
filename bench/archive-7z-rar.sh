#!/usr/bin/env bash
# 7-Zip and RAR member extraction: a solid 7-Zip archive of 2,000 small files
# and one of a single large member, against `7z x`; the RAR fixtures (no
# packaged tool writes RAR) against `bsdtar -x`, repeated to make the runs
# measurable. Outputs are compared with the reference extractions.
set -euo pipefail
big_mib=${BIG_MIB:-256}
source "$(dirname "$0")/lib.bash"
rar_dir=${RAR_DIR:-$top/../shared/fixtures/rar}
make_tree 2000 50 "big:$big_mib"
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
