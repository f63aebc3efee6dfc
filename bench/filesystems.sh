#!/usr/bin/env bash
# File-system extraction on one generated tree of FILES files (20000) in
# nested directories holding DATA_MIB of data (800), half random and half
# text-like: an ext4 image of IMAGE_MIB (1024) extracted by tarvok and by
# `debugfs -R "rdump / out"`, and a squashfs image (gzip) extracted by tarvok
# and by unsquashfs. Both tarvok outputs are compared with the tree first.
# TARVOK= picks the binary, RUNS= the number of timed runs; BASE= names
# another tarvok binary timed on the same images (an earlier build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
files=${FILES:-20000}
data_mib=${DATA_MIB:-800}
image_mib=${IMAGE_MIB:-1024}
runs=${RUNS:-3}
base=${BASE:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$files" "$data_mib" <<'PY'
import os, random, sys
files, data = int(sys.argv[1]), int(sys.argv[2]) << 20
random.seed(7)
average = data // files
text = b"".join(b"ro.vendor.property_%06d=value %d\n" % (i, i * 7) for i in range(4000))
for i in range(files):
    d = "tree/d%03d/s%02d" % (i % 200, (i // 200) % 10)
    os.makedirs(d, exist_ok=True)
    n = random.randint(0, 2 * average)
    half = n // 2
    body = os.urandom(half) + (text * (1 + (n - half) // len(text)))[: n - half]
    with open("%s/f%05d.bin" % (d, i), "wb") as f:
        f.write(body)
PY
mke2fs -q -F -t ext4 -d tree ext4.img "${image_mib}M" > /dev/null
mksquashfs tree squash.img -quiet -noappend -comp gzip > /dev/null
echo "tree: $files files, $(du -sm tree | cut -f1) MiB; ext4.img $(stat -c %s ext4.img) bytes; squash.img $(stat -c %s squash.img) bytes"
cat ext4.img squash.img > /dev/null   # warm page cache

mkdir check && cd check
"$tarvok" ../ext4.img extract > /dev/null
rm -rf extracted/lost+found
diff -r ../tree extracted && echo "ext4: tarvok output identical"
rm -rf extracted
"$tarvok" ../squash.img extract > /dev/null
diff -r ../tree extracted && echo "squashfs: tarvok output identical"
cd .. && rm -rf check

hyperfine -w 1 -r "$runs" --prepare "rm -rf $work/out $work/extracted; mkdir $work/out; sync" \
  "cd $work && debugfs -R 'rdump / out' ext4.img 2>/dev/null" \
  "cd $work && $tarvok ext4.img extract > /dev/null" ${base:+"cd $work && $base ext4.img extract > /dev/null"}
hyperfine -w 1 -r "$runs" --prepare "rm -rf $work/out $work/extracted; sync" \
  "cd $work && unsquashfs -q -d out squash.img > /dev/null" \
  "cd $work && $tarvok squash.img extract > /dev/null" ${base:+"cd $work && $base squash.img extract > /dev/null"}
for cmd in "debugfs -R 'rdump / out' ext4.img" "$tarvok ext4.img extract" "unsquashfs -q -d out squash.img" \
           "$tarvok squash.img extract" ${base:+"$base ext4.img extract" "$base squash.img extract"}; do
  rm -rf out extracted && mkdir -p out
  case "$cmd" in unsquashfs*) rmdir out ;; esac
  /usr/bin/time -v sh -c "$cmd > /dev/null 2>&1" 2>&1 | awk -v c="$cmd" '/Maximum resident/ {print c ": peak RSS " $6 " KiB"}'
done
