#!/usr/bin/env bash
# UEFI firmware: `extract` of OVMF against xz decoding the image's compressed
# payload alone; the volume scan of a 2 GiB unrecognised input against one
# grep pass for the same GUID. Time and peak memory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
ovmf=${OVMF:-/usr/share/OVMF/OVMF_CODE.fd}
work=${BENCH_DIR:-$(mktemp -d)}
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run"

# The compressed file of the first volume, found on its 8-byte file chain.
read -r skip count < <(python3 - "$ovmf" <<'PY'
import struct, sys, uuid
d = open(sys.argv[1], "rb").read()
fv = d.find(uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3").bytes_le) - 16
name = uuid.UUID("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792").bytes_le
at = fv + 72
while d[at:at + 16] != name:
    at = (at + int.from_bytes(d[at + 20:at + 23], "little") + 7) & ~7
size = int.from_bytes(d[at + 20:at + 23], "little")
print(at + 48, size - 48)
PY
)
dd if="$ovmf" of="$work/payload.lzma" iflag=skip_bytes,count_bytes skip="$skip" count="$count" status=none
echo "payload: $count bytes at $skip"
cd "$work/run"
/usr/bin/time -v "$tarvok" "$ovmf" extract > /dev/null 2> time.txt
grep -E "Elapsed|Maximum resident" time.txt
echo "files written: $(find extracted -type f | wc -l)"
hyperfine -N -w 2 -r 10 --prepare "rm -rf $work/run/extracted" \
  "xz --format=lzma -dc $work/payload.lzma" \
  "$tarvok $ovmf extract"

# 2 GiB of random bytes: no volume, so every scan runs over the whole input.
head -c 2G /dev/urandom > "$work/rand.bin"
printf '\x78\xe5\x8c\x8c\x3d\x8a\x1c\x4f\x99\x35\x89\x61\x85\xc3\x2d\xd3' > "$work/guid.bin"
cat "$work/rand.bin" > /dev/null   # both start from a warm page cache
/usr/bin/time -v "$tarvok" "$work/rand.bin" > /dev/null 2> time.txt
grep -E "Elapsed|Maximum resident" time.txt
LC_ALL=C hyperfine -N -w 1 -r 5 -i \
  "grep -c -a -F -f $work/guid.bin $work/rand.bin" \
  "$tarvok $work/rand.bin"
