#!/usr/bin/env bash
# Apple Archive: extract '*' of 10,000 small files in 100 directories from a
# stored-chunk PBZX, against tar -xf of the same files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import io, os, struct, tarfile, random
random.seed(2)
def num(key, n, v): return key + bytes([48 + n]) + v.to_bytes(n, "little")
def text(key, s): return key + b"P" + struct.pack("<H", len(s)) + s
def entry(fields, data=b""): return b"YAA1" + struct.pack("<H", 6 + len(fields)) + fields + data
archive = bytearray()
tar = tarfile.open("files.tar", "w", format=tarfile.USTAR_FORMAT)
for d in range(100):
    name = b"dir%03d" % d
    archive += entry(num(b"TYP", 1, ord("D")) + text(b"PAT", name) + num(b"MOD", 2, 0o755))
    info = tarfile.TarInfo(name.decode()); info.type = tarfile.DIRTYPE; info.mode = 0o755
    tar.addfile(info)
    for f in range(100):
        path = name + b"/file%03d" % f
        data = os.urandom(random.randint(200, 2000))
        archive += entry(num(b"TYP", 1, ord("F")) + text(b"PAT", path) + num(b"UID", 1, 0) + num(b"GID", 1, 0)
                         + num(b"MOD", 2, 0o644) + b"DATB" + struct.pack("<I", len(data)), data)
        info = tarfile.TarInfo(path.decode()); info.size = len(data); info.mode = 0o644
        tar.addfile(info, io.BytesIO(data))
tar.close()
piece = 1 << 20
with open("files.pbzx", "wb") as p:
    p.write(b"pbzx" + struct.pack(">Q", piece))
    for at in range(0, len(archive), piece):
        c = archive[at:at + piece]
        p.write(struct.pack(">QQ", len(c), len(c)) + c)
PY
echo "pbzx $(stat -c %s files.pbzx) bytes, tar $(stat -c %s files.tar) bytes"
"$tarvok" files.pbzx extract '*' > /dev/null 2>&1
mkdir out && tar -xf files.tar -C out
diff -r extracted out > /dev/null && echo "trees identical"
hyperfine -N -w 1 -r 5 --prepare 'rm -rf extracted' "$tarvok files.pbzx extract *" \
  --prepare 'sh -c "rm -rf out && mkdir out"' "tar -xf files.tar -C out"
