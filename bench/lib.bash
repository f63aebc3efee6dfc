# Sourced by the archive benchmarks: the paths, a scratch directory to work
# in (removed at exit), and the generated input tree.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# make_tree FILES DIRS NAME:MIB...: FILES small files (200 to 3,200 bytes,
# text then noise) spread over DIRS directories below small/, and for each
# NAME a NAME/member.bin of MIB MiB, half compressible text, half noise, in
# 1 MiB pieces.
make_tree() {
  python3 - "$@" <<'PY'
import os, sys
files, dirs = int(sys.argv[1]), int(sys.argv[2])
os.makedirs("small", exist_ok=True)
for i in range(files):
    d = "small/d%02d" % (i % dirs)
    os.makedirs(d, exist_ok=True)
    n = 200 + (i * 37) % 3000
    with open("%s/f%05d.txt" % (d, i), "wb") as f:
        f.write((b"record %d " % i) * (n // 12) + os.urandom(n // 4))
piece = (b"tarvok benchmark line\n" * 24000)[: 1 << 19] + os.urandom(1 << 19)
for spec in sys.argv[3:]:
    name, mib = spec.split(":")
    os.makedirs(name, exist_ok=True)
    with open(name + "/member.bin", "wb") as f:
        for _ in range(int(mib)):
            f.write(piece)
PY
}
