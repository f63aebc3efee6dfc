#!/usr/bin/env bash
# PBZX: extracting a stream of 16 MiB XZ chunks (256 MiB and 1 GiB decoded)
# against xz -dc -T1 over the same chunk streams; time and peak memory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=${TARVOK:-$top/build/tarvok}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for total_mib in 256 1024; do
  python3 - "$total_mib" <<'PY'
import lzma, os, struct, sys, random
chunk = 16 << 20
count = int(sys.argv[1]) // 16
random.seed(1)
words = [b"kernel ", b"firmware ", b"update ", b"payload\n", b"chunk ", b"cache "]
streams = []
for k in range(4):                       # four different chunks, used in turn
    text = b"".join(random.choice(words) for _ in range(3 << 20))[: chunk - (4 << 20)]
    plain = (b"T" + os.urandom((4 << 20) - 1)) + text
    streams.append((plain, lzma.compress(plain, preset=1)))
with open("x.pbzx", "wb") as p, open("chunks.xz", "wb") as x, open("expected", "wb") as e:
    p.write(b"pbzx" + struct.pack(">Q", chunk))
    for i in range(count):
        plain, packed = streams[i % 4]
        p.write(struct.pack(">QQ", len(plain), len(packed)) + packed)
        x.write(packed)
        e.write(plain)
PY
  echo "== ${total_mib} MiB decoded: pbzx $(stat -c %s x.pbzx) bytes"
  cat x.pbzx chunks.xz > /dev/null
  rm -rf extracted
  /usr/bin/time -v "$tarvok" x.pbzx extract > /dev/null 2> time.txt
  grep -E "Elapsed|Maximum resident" time.txt | sed 's/^/tarvok: /'
  cmp expected extracted/decompressed && echo "decompressed identical"
  /usr/bin/time -v sh -c 'xz -dc -T1 chunks.xz > xz.out' 2> time.txt
  grep -E "Elapsed|Maximum resident" time.txt | sed 's/^/xz -dc: /'
  hyperfine -N -w 1 -r 3 --prepare 'rm -rf extracted' "$tarvok x.pbzx extract" \
    --prepare 'rm -f xz.out' "sh -c 'xz -dc -T1 chunks.xz > xz.out'"
  rm -rf extracted xz.out expected
done
