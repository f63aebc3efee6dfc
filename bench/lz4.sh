#!/usr/bin/env bash
# LZ4 decompression of a large file: the lz4 tool against tarvok (plain
# extraction and the lz4 mode, a link named lz4 reading standard input).
# Times come from hyperfine, peak memory from /usr/bin/time -v.
#
#   bench/lz4.sh            2 GiB of content (SIZE_MIB=512 for a smaller run)
#   TARVOK=path/to/tarvok   the binary to measure (default build/tarvok)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=$(realpath "${TARVOK:-$top/build/tarvok}")
size_mib=${SIZE_MIB:-2048}
runs=${RUNS:-5}
work=$(mktemp -d "${WORK_DIR:-$top/bench}/lz4-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

need_mib=$((size_mib * 4))
avail_mib=$(df -Pm . | awk 'NR==2 {print $4}')
if [ "$avail_mib" -lt "$need_mib" ]; then
    echo "need about ${need_mib} MiB free here, have ${avail_mib} MiB; try SIZE_MIB=$((avail_mib / 5))" >&2
    exit 1
fi

# 64 MiB of content that compresses about 2:1: numbered text records
# interleaved with base64 noise, repeated to the wanted size (the repeats lie
# far beyond lz4's 64 KiB window, so they do not compress any better).
head -c 24M /dev/urandom | base64 -w 76 > noise
awk 'BEGIN { for (i = 0; i < 1100000; i++) printf "record %08d status=%s owner=user%04d size=%d\n", i, (i % 3 ? "ok" : "stale"), i % 977, (i * 7919) % 1000003 }' > text
{ paste -d '\n' text noise || true; } | head -c 64M > chunk
rm noise text
for ((i = 0; i < size_mib / 64; i++)); do cat chunk; done > x
rm chunk
lz4 -q -f --content-size x x.lz4
ln -s "$tarvok" lz4

echo "content $(stat -c %s x) bytes, compressed $(stat -c %s x.lz4) bytes"
echo "lz4: $(lz4 --version 2>&1 | head -n1)"

hyperfine --warmup 1 --runs "$runs" --prepare sync --export-markdown times.md \
    -n "lz4 -d -f x.lz4 out" "lz4 -q -d -f x.lz4 out" \
    -n "tarvok x.lz4 extract" "'$tarvok' x.lz4 extract" \
    -n "lz4 mode: ./lz4 -d < x.lz4 > out" "./lz4 -d < x.lz4 > out"

# Both outputs must be the content, byte for byte.
"$tarvok" x.lz4 extract 2>/dev/null
cmp x extracted/x
./lz4 -d < x.lz4 > out
cmp x out

peak() {  # peak resident set of a command, in KiB
    /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
{
    echo
    echo "| Command | Max RSS (KiB) |"
    echo "|:---|---:|"
    echo "| lz4 -d -f x.lz4 out | $(peak 'lz4 -q -d -f x.lz4 out') |"
    echo "| tarvok x.lz4 extract | $(peak "'$tarvok' x.lz4 extract") |"
    echo "| lz4 mode: ./lz4 -d < x.lz4 > out | $(peak './lz4 -d < x.lz4 > out') |"
} >> times.md
cat times.md
