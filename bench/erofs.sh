#!/usr/bin/env bash
# EROFS extraction: an LZ4 image of about 1 GiB holding 20,000 files in 200
# directories, extracted by tarvok and by fsck.erofs --extract; both outputs
# are compared with the source tree. FILES= and MIB= make it smaller,
# TARVOK= picks the binary, RUNS= the number of timed runs; BASE= names
# another tarvok binary timed on the same image (an earlier build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
files=${FILES:-20000}
mib=${MIB:-1024}
runs=${RUNS:-3}
base=${BASE:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - "$files" "$mib" <<'PY'
import os, random, sys
files, mib = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(1)
average = mib * (1 << 20) // files
words = [b"system", b"vendor", b"property", b"android", b"service", b"binder", b"=", b"\n", b"0x1f", b"true"]
os.mkdir("tree")
for i in range(files):
    d = "tree/dir%03d" % (i % 200)
    os.makedirs(d, exist_ok=True)
    size = rng.randint(average // 4, average * 7 // 4)
    kind = i % 4
    if kind == 0:      # does not compress
        data = os.urandom(size)
    else:              # text-like, compresses about 3:1 to 5:1
        parts, n = [], 0
        while n < size:
            chunk = b" ".join(rng.choice(words) for _ in range(64)) + os.urandom(48).hex().encode()
            parts.append(chunk)
            n += len(chunk)
        data = b"".join(parts)[:size]
    with open("%s/file%05d.bin" % (d, i), "wb") as f:
        f.write(data)
PY
start=$(date +%s)
mkfs.erofs -zlz4 img.erofs tree > /dev/null
echo "image: $(stat -c %s img.erofs) bytes from $(du -sb tree | cut -f1) bytes in $files files (mkfs.erofs: $(( $(date +%s) - start )) s)"
cat img.erofs > /dev/null
mkdir t
(cd t && "$tarvok" ../img.erofs extract > /dev/null)
diff -r tree t/extracted && echo "tarvok output identical to the tree"
fsck.erofs --extract=f img.erofs > /dev/null
diff -r tree f && echo "fsck.erofs output identical to the tree"
(cd t && hyperfine -N -w 1 -r "$runs" \
  --prepare "rm -rf $work/f $work/t/extracted" \
  "fsck.erofs --extract=$work/f $work/img.erofs" \
  "$tarvok $work/img.erofs extract" ${base:+"$base $work/img.erofs extract"})
rm -rf f t/extracted
/usr/bin/time -v fsck.erofs --extract=f img.erofs 2>&1 >/dev/null | awk '/Maximum resident/ {print "fsck.erofs --extract: peak RSS " $6 " KiB"}'
for b in "$tarvok" $base; do
  rm -rf t/extracted
  (cd t && /usr/bin/time -v "$b" ../img.erofs extract 2>&1 >/dev/null | awk -v b="$b" '/Maximum resident/ {print b " extract: peak RSS " $6 " KiB"}')
done
