#!/usr/bin/env bash
# scripts/corpus on 2,000 small files of mixed formats (the fuzz seeds, each
# copied with a distinct tail so no two files are alike): on 2 cores against
# the same work done by one tarvok process after another. RUNS= and WARMUP=
# set hyperfine's runs (default 3 and 1).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tarvok="$top/build/tarvok"
work=${BENCH_DIR:-$(mktemp -d)}
trap 'rm -rf "$work"' EXIT
files=${FILES:-2000}
mkdir -p "$work/tree"
seeds=("$top"/fuzz/corpus/*)
for ((i = 0; i < files; i++)); do
  seed=${seeds[i % ${#seeds[@]}]}
  d="$work/tree/d$((i % 40))"
  mkdir -p "$d"
  { cat "$seed"; printf '%08d' "$i"; } > "$d/f$i-$(basename "$seed")"
done
echo "$files files, $(du -sh "$work/tree" | cut -f1)"
cd "$work"
# One process per file, one after another (what a shell loop does).
hyperfine -w "${WARMUP:-1}" -r "${RUNS:-3}" -N \
  "bash -c 'find tree -type f -print0 | xargs -0 -n 1 $tarvok --json > one.ndjson 2>/dev/null; true'" \
  "$top/scripts/corpus --tarvok $tarvok --jobs 1 --out rep1 tree" \
  "$top/scripts/corpus --tarvok $tarvok --jobs 2 --out rep2 tree"
cmp <(sort one.ndjson) <(sort rep2/report.ndjson) && echo "the reports are the same"
