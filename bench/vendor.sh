#!/usr/bin/env bash
# Vendor containers: `extract all` of a PAC holding one file over 4 GiB and of
# an FBPK v2, against dd (4 MiB blocks) copying the same byte ranges in the
# same run; peak memory of a 1 GiB and a 5 GiB PAC. Outputs are compared with
# dd's byte for byte. PAC_MIB= and FBPK_MIB= set the sizes, TARVOK= the binary,
# BENCH_DIR= where the (large) files go.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
pac_mib=${PAC_MIB:-5120}
fbpk_mib=${FBPK_MIB:-2048}
work=$(mktemp -d -p "${BENCH_DIR:-/tmp}")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Writes a package and ranges.txt ("name offset size" per file). Content:
# one random 64 MiB block, its first bytes changed per piece.
gen() {
python3 - "$@" <<'PY'
import os, struct, sys
kind, total_mib, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
MiB = 1 << 20
block = bytearray(os.urandom(64 * MiB))
def data(f, size, seed):
    n = 0
    while n < size:
        block[0:8] = struct.pack("<Q", seed * 100000 + n)
        piece = min(len(block), size - n)
        f.write(block[:piece]); n += piece
if kind == "pac":
    # one file over 4 GiB when the package is big enough, the rest in three
    big = (4 << 30) + 64 * MiB if total_mib * MiB > (4 << 30) + 256 * MiB else 0
    rest = total_mib * MiB - big
    files = ([("big.bin", big)] if big else []) + [("part%d.img" % i, rest // 3) for i in range(3)]
    def u16(s, units): return (s.encode("utf-16-le") + bytes(2 * units))[:2 * units]
    offset = 2124 + 2580 * len(files)
    head = bytearray(u16("BP_R1.0.0", 22)).ljust(1076, b"\0")
    head += struct.pack("<II", len(files), 2124)
    head = head.ljust(2116, b"\0") + struct.pack("<I", 0xFFFAFFFA) + bytes(4)
    ranges = []
    for name, size in files:
        rec = bytearray(struct.pack("<I", 2580) + u16(name, 256) + u16(name, 256)).ljust(1532, b"\0")
        rec += struct.pack("<III", size >> 32, offset >> 32, size & 0xFFFFFFFF).ljust(20, b"\0")
        rec += struct.pack("<I", offset & 0xFFFFFFFF)
        head += rec.ljust(2580, b"\0")
        ranges.append((name, offset, size)); offset += size
else:
    files = [("abl_a", 8 * MiB), ("boot_a", 96 * MiB), ("system_a", total_mib * MiB - 104 * MiB)]
    head = bytearray(b"FBPK" + struct.pack("<I", 2)).ljust(104, b"\0") + struct.pack("<II", len(files), 0)
    head = head.ljust(116, b"\0")
    offset = 116 + 104 * len(files)
    ranges = []
    for name, size in files:
        head += name.encode().ljust(76, b"\0") + struct.pack("<QQ", offset, size) + bytes(12)
        ranges.append((name, offset, size)); offset += size
with open(out, "wb") as f:
    f.write(head)
    for i, (name, offset, size) in enumerate(ranges): data(f, size, i)
with open("ranges.txt", "w") as r:
    for name, offset, size in ranges: r.write("%s %d %d\n" % (name, offset, size))
PY
}

# The same byte ranges with dd, into dd/.
write_dd_script() {
  { echo "mkdir -p dd"
    while read -r name offset size; do
      echo "dd if=$1 of=dd/$name bs=4M iflag=skip_bytes,count_bytes skip=$offset count=$size status=none"
    done < ranges.txt; } > dd.sh
}

compare() {
  while read -r name offset size; do
    cmp "extracted/$name" "dd/$name"
  done < ranges.txt
  echo "outputs identical to dd's"
}

for kind in pac fbpk; do
  mib=$pac_mib; [ "$kind" = fbpk ] && mib=$fbpk_mib
  gen "$kind" "$mib" "pkg.$kind"
  write_dd_script "pkg.$kind"
  echo "== $kind: $(stat -c %s "pkg.$kind") bytes"; cat ranges.txt
  cat "pkg.$kind" > /dev/null
  hyperfine -w 1 -r 3 --prepare 'rm -rf extracted dd; sync' \
    "$tarvok pkg.$kind extract all" "bash dd.sh"
  rm -rf extracted dd
  "$tarvok" "pkg.$kind" extract all 2> /dev/null > /dev/null
  bash dd.sh
  compare
  rm -rf extracted dd "pkg.$kind"
done

# Peak memory against package size.
for mib in 1024 "$pac_mib"; do
  gen pac "$mib" pkg.pac
  cat pkg.pac > /dev/null
  /usr/bin/time -v "$tarvok" pkg.pac extract all 2> time.txt
  echo "PAC of $mib MiB: $(grep -E 'Maximum resident' time.txt)"
  rm -rf extracted pkg.pac
done
