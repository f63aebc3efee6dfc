#!/usr/bin/env bash
# OTA payload: extracting a 1 GiB partition built from 2 MiB REPLACE,
# REPLACE_XZ and REPLACE_BZ operations; time and peak memory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import bz2, lzma, os, struct
chunk, count = 2 << 20, 512                 # 512 operations of 2 MiB: 1 GiB
def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80); v >>= 7
    out.append(v); return bytes(out)
def num(f, v): return varint(f << 3) + varint(v)
def blob(f, b): return varint(f << 3 | 2) + varint(len(b)) + b
ops = bytearray(); offset = 0
with open("expected.img", "wb") as expected, open("data.bin", "wb") as data:
    for i in range(count):
        kind = i % 3
        if kind == 0:
            plain = os.urandom(chunk); packed = plain; op = 0                       # REPLACE
        elif kind == 1:
            plain = os.urandom(chunk // 4) + bytes(chunk // 2) + b"xz" * (chunk // 8)
            packed = lzma.compress(plain, preset=1); op = 8                          # REPLACE_XZ
        else:
            plain = (os.urandom(4096) + bytes(4096)) * (chunk // 8192)
            packed = bz2.compress(plain, 1); op = 1                                  # REPLACE_BZ
        expected.write(plain); data.write(packed)
        extent = num(1, i * (chunk // 4096)) + num(2, chunk // 4096)
        ops += blob(8, num(1, op) + num(2, offset) + num(3, len(packed)) + blob(6, extent))
        offset += len(packed)
partition = blob(1, b"system") + blob(7, num(1, chunk * count)) + bytes(ops)
manifest = num(3, 4096) + blob(13, partition) + num(12, 0)
with open("payload.bin", "wb") as f:
    f.write(b"CrAU" + struct.pack(">QQI", 2, len(manifest), 0) + manifest)
    with open("data.bin", "rb") as d:
        while block := d.read(64 << 20): f.write(block)
os.remove("data.bin")
PY
echo "payload: $(stat -c %s payload.bin) bytes"
cat payload.bin > /dev/null
/usr/bin/time -v "$tarvok" payload.bin extract system > /dev/null 2> time.txt
grep -E "Elapsed|Maximum resident" time.txt
cmp expected.img extracted/system && echo "partition identical"
hyperfine -N -w 1 -r 5 "$tarvok $work/payload.bin extract system"
