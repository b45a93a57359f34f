#!/usr/bin/env bash
# Peak memory of a sync over one huge directory: TREE/home/u/public_html/ holding N empty files
# (default 2,000,000, made once with make_empty_files), scanned by scan_bench as a full sync
# with nothing published. The files are empty, so each costs a stat and is dropped by the
# ingress filter: what is measured is the walk itself. Prints wall seconds, CPU seconds (user +
# system) and the peak RSS of the whole process, from /usr/bin/time.
#
#   bench/bigdir_bench.sh TREE [N] [SCAN_BENCH]
#
# TREE must not be tmpfs (the scan reads attributes); remove it afterwards (rm -rf TREE).
set -euo pipefail
tree=${1:?usage: bigdir_bench.sh TREE [N] [SCAN_BENCH]}
n=${2:-2000000}
here=$(cd "$(dirname "$0")" && pwd)
scan_bench=${3:-$here/../build/bench/bench/scan_bench}
make_files=$here/../build/bench/bench/make_empty_files
dir=$tree/home/u/public_html
if [ ! -d "$dir" ]; then
  mkdir -p "$tree/home/u"
  /usr/bin/time -f "made in %e s" "$make_files" "$dir" "$n"
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
/usr/bin/time -f "%e %M %U %S" -o "$out.time" "$scan_bench" --tree "$tree" --sync full \
  --publish none | tee "$out"
read -r wall rss_kb user sys <"$out.time"
rm -f "$out.time"
awk -v w="$wall" -v r="$rss_kb" -v u="$user" -v s="$sys" 'BEGIN {
  printf "wall %.2f s, CPU %.2f s (user %.2f, system %.2f), peak RSS %.1f MB (goal < 64 MB): %s\n",
         w, u + s, u, s, r / 1024, (r / 1024 < 64 ? "met" : "NOT MET") }'
