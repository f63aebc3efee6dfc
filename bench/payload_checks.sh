#!/usr/bin/env bash
# The cost of the payload checks and what a second thread gives, for two
# builds: one partition of SIZE_MIB (256) in 2 MiB REPLACE_XZ operations of
# half-random data at xz preset 1 (fast to decode) and 9, each with data and
# partition hashes and without any. Every run: wall, user, sys (seconds) and
# peak RSS (KiB) from /usr/bin/time, THREADS=1 and 2, RUNS (3) times; the
# output is written to a directory on tmpfs so the disk stays out of it.
#
#   bench/payload_checks.sh OLD_TARVOK NEW_TARVOK
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
size_mib=${SIZE_MIB:-256}
work=$(mktemp -d)
out=$(mktemp -d /dev/shm/payload-checks.XXXX)
trap 'rm -rf "$work" "$out"' EXIT
cd "$work"
for preset in 1 9; do
  SIZE_MIB=$size_mib PRESET=$preset python3 - <<'PY'
import hashlib, lzma, os, struct
chunk = 2 << 20
count = int(os.environ["SIZE_MIB"]) // 2
preset = int(os.environ["PRESET"])
def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80); v >>= 7
    out.append(v); return bytes(out)
def num(f, v): return varint(f << 3) + varint(v)
def blob(f, b): return varint(f << 3 | 2) + varint(len(b)) + b
ops, plain_ops, data = bytearray(), bytearray(), bytearray()
whole = hashlib.sha256()
for i in range(count):
    plain = (os.urandom(chunk // 8) + bytes(chunk // 8)) * 4
    packed = lzma.compress(plain, preset=preset)
    whole.update(plain)
    extent = num(1, i * (chunk // 4096)) + num(2, chunk // 4096)
    op = num(1, 8) + num(2, len(data)) + num(3, len(packed)) + blob(6, extent)
    plain_ops += blob(8, op)
    ops += blob(8, op + blob(8, hashlib.sha256(packed).digest()))
    data += packed
for name, body, digest in (("checked", ops, whole.digest()), ("unchecked", plain_ops, None)):
    info = num(1, chunk * count) + (blob(2, digest) if digest else b"")
    manifest = num(3, 4096) + blob(13, blob(1, b"system") + blob(7, info) + bytes(body)) + num(12, 0)
    with open(f"{name}-{preset}.bin", "wb") as f:
        f.write(b"CrAU" + struct.pack(">QQI", 2, len(manifest), 0) + manifest + data)
PY
done
echo "build preset checks threads: wall user sys peakKiB (per run)"
for payload in checked-1 unchecked-1 checked-9 unchecked-9; do
  for threads in 1 2; do
    for b in "$old" "$new"; do
      line="$(basename "$(dirname "$(dirname "$b")")") $payload T=$threads:"
      for run in $(seq "${RUNS:-3}"); do
        rm -rf "$out/extracted"
        (cd "$out" && THREADS=$threads /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$b" "$work/$payload.bin" extract system > /dev/null 2>&1)
        line="$line | $(cat "$work/t")"
      done
      echo "$line"
    done
  done
done
