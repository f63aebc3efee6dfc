#!/usr/bin/env bash
# gzip, bzip2 and xz files decoded by tarvok against the standard tools
# decoding the same file into a file (times from hyperfine, peak memory from
# /usr/bin/time -v), at several output sizes. Every tarvok output is compared
# with the content byte for byte; generated files are deleted afterwards.
#
#   bench/streams.sh              100 MiB and 1 GiB of output (SIZES="100 1024")
#   TARVOK=path/to/tarvok         the binary to measure (default build/tarvok)
#   OLD=path/to/tarvok            an earlier build, timed on the same files
#   FORMATS="gz bz2 xz"           which formats
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
tarvok=$(realpath "${TARVOK:-$top/build/tarvok}")
old=${OLD:+$(realpath "$OLD")}
sizes=${SIZES:-100 1024}
formats=${FORMATS:-gz bz2 xz}
runs=${RUNS:-3}
work=$(mktemp -d "${WORK_DIR:-$top/bench}/streams-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# 64 MiB of content that compresses about 2:1 (numbered text records
# interleaved with base64 noise), repeated to each size.
head -c 24M /dev/urandom | base64 -w 76 > noise
awk 'BEGIN { for (i = 0; i < 1100000; i++) printf "record %08d status=%s owner=user%04d size=%d\n", i, (i % 3 ? "ok" : "stale"), i % 977, (i * 7919) % 1000003 }' > text
{ paste -d '\n' text noise || true; } | head -c 64M > chunk
rm noise text

peak() {  # peak resident set (KiB) and CPU seconds (user, system) of a command
    /usr/bin/time -f '%M | %U | %S' sh -c "$1" 2>&1 >/dev/null | tail -n 1
}

for mib in $sizes; do
    for ((i = 0; i <= mib / 64; i++)); do cat chunk; done > x
    truncate -s "${mib}M" x
    for f in $formats; do
        case $f in
            gz)  gzip -c x > x.gz; tool="gzip -dc x.gz > out" ;;
            bz2) bzip2 -c x > x.bz2; tool="bzip2 -dc x.bz2 > out" ;;
            xz)  xz -T2 -3 -c x > x.xz; tool="xz -dc x.xz > out" ;;
        esac
        out=extracted/decompressed
        [ "$f" = xz ] && out=extracted/x
        echo "== $f: ${mib} MiB of content, $(stat -c %s "x.$f") bytes compressed"
        args=(-n "$tool" "$tool" -n "tarvok x.$f extract" "'$tarvok' x.$f extract")
        [ -n "$old" ] && args+=(-n "old tarvok x.$f extract" "'$old' x.$f extract")
        # -i: an old build may refuse an input (a room beyond its 2 GiB count).
        hyperfine -i --runs "$runs" --prepare 'rm -rf extracted out; sync' --export-markdown "times-$f-$mib.md" \
            "${args[@]}" >/dev/null 2>&1 || true
        rm -rf extracted
        "$tarvok" "x.$f" extract 2>/dev/null
        cmp x "$out"
        {
            cat "times-$f-$mib.md"
            echo
            echo "| Command | Max RSS (KiB) | User (s) | System (s) |"
            echo "|:---|---:|---:|---:|"
            echo "| $tool | $(peak "$tool") |"
            rm -rf extracted
            echo "| tarvok x.$f extract | $(peak "'$tarvok' x.$f extract") |"
            if [ -n "$old" ]; then
                rm -rf extracted
                echo "| old tarvok x.$f extract | $(peak "'$old' x.$f extract") |"
            fi
            echo
        }
        rm -rf extracted out "x.$f"
    done
done
