#!/usr/bin/env bash
# OTA payload on all cores: one 1 GiB partition of 512 REPLACE_XZ operations
# (2 MiB each) with data and partition hashes. Extraction with 1 thread and
# with one per core, the same payload without hashes (the cost of checking),
# peak memory, and `xz -dc` of the operations' data into a file as the
# single-core floor. SIZE_MIB= makes the partition smaller.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
SIZE_MIB=${SIZE_MIB:-1024} python3 - <<'PY'
import hashlib, lzma, os, struct
chunk = 2 << 20
count = int(os.environ["SIZE_MIB"]) // 2
def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80); v >>= 7
    out.append(v); return bytes(out)
def num(f, v): return varint(f << 3) + varint(v)
def blob(f, b): return varint(f << 3 | 2) + varint(len(b)) + b
ops, plain_ops = bytearray(), bytearray()
whole = hashlib.sha256(); offset = 0
with open("expected.img", "wb") as expected, open("data.xz", "wb") as data:
    for i in range(count):
        plain = (os.urandom(chunk // 8) + bytes(chunk // 8)) * 4
        packed = lzma.compress(plain, preset=0)
        expected.write(plain); data.write(packed); whole.update(plain)
        extent = num(1, i * (chunk // 4096)) + num(2, chunk // 4096)
        op = num(1, 8) + num(2, offset) + num(3, len(packed)) + blob(6, extent)
        plain_ops += blob(8, op)
        ops += blob(8, op + blob(8, hashlib.sha256(packed).digest()))
        offset += len(packed)
for name, body, digest in (("payload.bin", ops, whole.digest()), ("nohash.bin", plain_ops, None)):
    info = num(1, chunk * count) + (blob(2, digest) if digest else b"")
    manifest = num(3, 4096) + blob(13, blob(1, b"system") + blob(7, info) + bytes(body)) + num(12, 0)
    with open(name, "wb") as f:
        f.write(b"CrAU" + struct.pack(">QQI", 2, len(manifest), 0) + manifest)
        with open("data.xz", "rb") as d:
            while block := d.read(64 << 20): f.write(block)
PY
cores=$(nproc)
echo "payload: $(stat -c %s payload.bin) bytes, $cores cores"
cat payload.bin nohash.bin data.xz > /dev/null
THREADS=$cores /usr/bin/time -v "$tarvok" payload.bin extract system > /dev/null 2> time.txt
grep -E "Elapsed|Maximum resident" time.txt
cmp expected.img extracted/system && echo "partition identical"
rm -rf extracted
hyperfine -N -w 1 -r 3 --prepare "rm -rf $work/extracted" \
  -n "1 thread" "env THREADS=1 $tarvok $work/payload.bin extract system" \
  -n "$cores threads" "env THREADS=$cores $tarvok $work/payload.bin extract system" \
  -n "$cores threads, no hashes" "env THREADS=$cores $tarvok $work/nohash.bin extract system" \
  -n "xz -dc" "sh -c 'xz -dc $work/data.xz > $work/xz.out'"
