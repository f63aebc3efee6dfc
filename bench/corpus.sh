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
# Made in one process: a shell loop would start thousands of processes.
python3 - "$top/fuzz/corpus" "$work/tree" "$files" <<'PY'
import os, sys
seeds = sorted(os.path.join(sys.argv[1], n) for n in os.listdir(sys.argv[1]))
tree, files = sys.argv[2], int(sys.argv[3])
for i in range(files):
    seed = seeds[i % len(seeds)]
    d = os.path.join(tree, "d%d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(seed, "rb") as f:
        data = f.read()
    with open(os.path.join(d, "f%d-%s" % (i, os.path.basename(seed))), "wb") as f:
        f.write(data + b"%08d" % i)
PY
echo "$files files, $(du -sh "$work/tree" | cut -f1)"
cd "$work"
# One process per file, one after another (what a shell loop does).
hyperfine -w "${WARMUP:-1}" -r "${RUNS:-3}" -N \
  "bash -c 'find tree -type f -print0 | xargs -0 -n 1 $tarvok --json > one.ndjson 2>/dev/null; true'" \
  "$top/scripts/corpus --tarvok $tarvok --jobs 1 --out rep1 tree" \
  "$top/scripts/corpus --tarvok $tarvok --jobs 2 --out rep2 tree"
# Readers that write without extract (the raw image-table scan) take _NAME
# beside a file an earlier run left, in whatever order the batches ran: the
# documents are compared without their paths.
strip() { sed 's/"path":"[^"]*",//g' "$1" | sort; }
cmp <(strip one.ndjson) <(strip rep2/report.ndjson) && echo "the reports are the same"
