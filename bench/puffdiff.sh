#!/usr/bin/env bash
# PUFFDIFF: a payload operation turning one zip archive of real files (binaries
# and text from /usr) into a newer one, against bspatch applying a classic
# patch between the same two files; time and peak memory. SIZE_MIB sets the
# size of the old archive (bsdiff needs about 16 bytes of memory per byte of
# the puffed data to make the patch, so the default stays moderate).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
size_mib=${SIZE_MIB:-32}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
g++ -std=c++20 -O2 -I"$top/src" "$top/bench/puffgen.cpp" "$top/build/libtarvok_core.a" \
  -lbrotlidec -lbz2 -lz -llzma -lzstd -llz4 -lcrypto -lxxhash -lpthread -o puffgen

# Old tree: real files until their deflated size is about SIZE_MIB. New tree:
# every seventh file changed in place, every eleventh dropped, a few added.
python3 - "$size_mib" <<'PY'
import os, random, shutil, sys, zlib
budget = int(sys.argv[1]) << 20
random.seed(7)
files = []
for root in ("/usr/lib", "/usr/share", "/usr/bin"):
    for d, _, names in os.walk(root):
        for n in sorted(names):
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p) and 4096 <= os.path.getsize(p) <= (8 << 20):
                files.append(p)
files.sort()
random.shuffle(files)
packed = 0
os.makedirs("a"); os.makedirs("b")
for i, p in enumerate(files):
    if packed >= budget: break
    try: data = open(p, "rb").read()
    except OSError: continue
    packed += len(zlib.compress(data, 6))
    name = "f%05d" % i
    open("a/" + name, "wb").write(data)
    if i % 11 == 3: continue
    if i % 7 == 0:
        data = bytearray(data)
        for k in range(0, len(data), 997): data[k] ^= 0x5A
        data = bytes(data[: len(data) // 2]) + b"inserted text " * 200 + bytes(data[len(data) // 2 :])
    open("b/" + name, "wb").write(data)
for k in range(20):
    open("b/added%02d" % k, "wb").write(("added file %d\n" % k).encode() * 3000)
PY
(cd a && zip -q -6 -r ../old.zip .) && (cd b && zip -q -6 -r ../new.zip .)
rm -rf a b
# Partition images are whole blocks.
truncate -s %4096 old.zip new.zip
echo "old: $(stat -c %s old.zip) bytes, new: $(stat -c %s new.zip) bytes"
/usr/bin/time -f "puffgen: %e s, %M KiB" ./puffgen old.zip new.zip patch.puf "$work"
rm -f puffed.old puffed.new inner
/usr/bin/time -f "bsdiff: %e s, %M KiB" bsdiff old.zip new.zip classic.patch
echo "PUF1 patch: $(stat -c %s patch.puf) bytes, classic patch: $(stat -c %s classic.patch) bytes"

python3 - <<'PY'
import hashlib, os, struct
def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80); v >>= 7
    out.append(v); return bytes(out)
def num(f, v): return varint(f << 3) + varint(v)
def blob(f, b): return varint(f << 3 | 2) + varint(len(b)) + b
old, new, patch = (open(n, "rb").read() for n in ("old.zip", "new.zip", "patch.puf"))
ext = lambda start, count: num(1, start) + num(2, count)
op = (num(1, 9) + num(2, 0) + num(3, len(patch)) + blob(4, ext(0, len(old) // 4096)) + num(5, len(old)) +
      blob(6, ext(0, len(new) // 4096)) + blob(8, hashlib.sha256(patch).digest()) + blob(9, hashlib.sha256(old).digest()))
partition = blob(1, b"system") + blob(7, num(1, len(new)) + blob(2, hashlib.sha256(new).digest())) + blob(8, op)
manifest = num(3, 4096) + blob(13, partition) + num(12, 6)
with open("payload.bin", "wb") as f:
    f.write(b"CrAU" + struct.pack(">QQI", 2, len(manifest), 0) + manifest + patch)
os.makedirs("src"); os.rename("old.zip", "src/system.img")
PY
cat src/system.img new.zip payload.bin classic.patch > /dev/null
SOURCE_DIR=$work/src /usr/bin/time -v "$tarvok" payload.bin extract system > /dev/null 2> time.txt
grep -E "Elapsed|Maximum resident" time.txt
grep -q "Extracted 1 partition" time.txt && cmp new.zip extracted/system && echo "partition identical"
/usr/bin/time -v bspatch src/system.img out.zip classic.patch 2> time.txt
grep -E "Elapsed|Maximum resident" time.txt
cmp new.zip out.zip && echo "bspatch output identical"
hyperfine -N -w 1 -r 5 \
  "bspatch $work/src/system.img $work/out.zip $work/classic.patch" \
  "env SOURCE_DIR=$work/src $tarvok $work/payload.bin extract system"
