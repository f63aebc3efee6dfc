#!/usr/bin/env bash
# Sparse expansion: a sparse image of 1 GiB expanded size (raw, fill and
# don't-care chunks), tarvok against simg2img on the same input. The same
# image 4096 bytes into a container is timed too (expanded from memory).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import os
mib = 1 << 20
with open("raw.img", "wb") as f:
    for i in range(1024):           # 1 GiB in 1 MiB pieces
        k = i % 8
        if k < 4:   f.write(os.urandom(mib))                  # raw chunks
        elif k < 6: f.write(bytes(mib))                       # holes
        else:       f.write(b"\x5a\xa5\x0f\xf0" * (mib // 4)) # fill chunks
PY
img2simg raw.img sparse.img
rm raw.img
echo "sparse image: $(stat -c %s sparse.img) bytes"
{ head -c 4096 /dev/zero; cat sparse.img; } > container.img
mkdir in-container
cat sparse.img container.img > /dev/null   # warm page cache for all
simg2img sparse.img ref.raw
"$tarvok" sparse.img extract > /dev/null
cmp ref.raw extracted/image.img && echo "outputs identical"
(cd in-container && "$tarvok" ../container.img extract > /dev/null && cmp ../ref.raw extracted/image.img && echo "container output identical")
hyperfine -N -w 1 -r 10 \
  "simg2img $work/sparse.img $work/ref.raw" \
  "$tarvok $work/sparse.img extract"
(cd in-container && hyperfine -N -w 1 -r 5 "$tarvok $work/container.img extract")
for cmd in "simg2img sparse.img ref.raw" "$tarvok sparse.img extract" "$tarvok container.img extract"; do
  /usr/bin/time -v $cmd 2>&1 >/dev/null | awk -v c="$cmd" '/Maximum resident/ {print c ": peak RSS " $6 " KiB"}'
done
