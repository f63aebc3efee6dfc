#!/usr/bin/env bash
# Archives: extracting a zip of 10,000 small files and a zip of one 1 GiB
# member against unzip -q, and tars of the same against tar -xf; peak memory
# for a 100 MiB and a 1 GiB member. Outputs are compared with the inputs.
set -euo pipefail
big_mib=${BIG_MIB:-1024}
source "$(dirname "$0")/lib.bash"
make_tree 10000 100 "big:$big_mib" mid:100
(cd small && zip -qr ../small.zip . && tar -cf ../small.tar .)
(cd big && zip -q ../big.zip member.bin && tar -cf ../big.tar member.bin)
(cd mid && zip -q ../mid.zip member.bin)
ls -l small.zip small.tar big.zip big.tar mid.zip
cat ./*.zip ./*.tar > /dev/null

check() {  # directory of the extraction, directory of the originals
  diff -r "$1" "$2" > /dev/null && echo "  $3: identical"
}
mkdir -p x && (cd x && "$tarvok" ../small.zip extract > /dev/null && check extracted ../small "zip, small files")
rm -rf x && mkdir -p x && (cd x && "$tarvok" ../big.zip extract > /dev/null && check extracted ../big "zip, 1 member")
rm -rf x && mkdir -p x && (cd x && "$tarvok" ../small.tar extract > /dev/null && check extracted ../small "tar, small files")
rm -rf x && mkdir -p x && (cd x && "$tarvok" ../big.tar extract > /dev/null && check extracted ../big "tar, 1 member")
rm -rf x

for archive in small big; do
  hyperfine -N -w 1 -r 5 --prepare "rm -rf $work/x" \
    "bash -c 'mkdir -p $work/x && cd $work/x && unzip -q ../$archive.zip'" \
    "bash -c 'mkdir -p $work/x && cd $work/x && $tarvok ../$archive.zip extract > /dev/null'"
  hyperfine -N -w 1 -r 5 --prepare "rm -rf $work/x" \
    "bash -c 'mkdir -p $work/x && cd $work/x && tar -xf ../$archive.tar'" \
    "bash -c 'mkdir -p $work/x && cd $work/x && $tarvok ../$archive.tar extract > /dev/null'"
done

for archive in mid.zip big.zip big.tar; do
  rm -rf x && mkdir -p x
  (cd x && /usr/bin/time -v "$tarvok" ../$archive extract > /dev/null 2> ../time.txt)
  echo "$archive: $(grep 'Maximum resident' time.txt)"
done
rm -rf x && mkdir -p x && (cd x && /usr/bin/time -v unzip -q ../big.zip 2> ../time.txt) && echo "unzip big.zip: $(grep 'Maximum resident' time.txt)"
