#!/usr/bin/env bash
# Compares the scan with whole-tree integrity tools on one tree, warm page cache, in one run:
#
#   bench/run_scan_compare.sh TREE
#
# TREE is a tree fresh from bench/gen_tree.py (it holds home/<user>/public_html/...) on a
# disk-backed filesystem with user extended attributes (not tmpfs). The scans write the agent's
# attribute on its files. Environment:
#   SV_BUILD_DIR   build directory with scan_bench and metadata_limit (default: build/bench)
#   SV_STORE       "swift" (default): publish to a local S3 store started with
#                  tests/swift/swift-store.sh; "encode": encode the batches and drop them
#   SV_DEFAULT_ROW 1 (default) adds a full sync with the agent's default file filter (PHP-like
#                  names up to 1 MiB) as an extra row; 0 skips it
#
# Steps: warm the cache; scan alone (full sync, nothing published); the first sync (full,
# published, under a second attribute key so it re-hashes everything); aide --init (SHA-256
# plus attributes); sha256sum over every file (two processes); the second sync (delta; files
# trusted from their attribute) and a third (delta; files skipped by change time);
# aide --check; the metadata limit (bench/metadata_limit.c); the extra row. The scans admit
# every file (--all-files) so that they do the same work as aide and sha256sum. Prints a table
# with the ratios against the goals.
set -euo pipefail

tree=${1:?usage: $0 TREE}
tree=$(cd "$tree" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
build=${SV_BUILD_DIR:-$src/build/bench}
store=${SV_STORE:-swift}
default_row=${SV_DEFAULT_ROW:-1}
scan_bench=$build/bench/scan_bench
metadata_limit=$build/bench/metadata_limit
for t in "$scan_bench" "$metadata_limit" /usr/bin/time aide sha256sum; do
  command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }
done

work=$(mktemp -d /tmp/sv-scan-compare-XXXXXX)
swift_dir=""
cleanup() {
  if [ -n "$swift_dir" ]; then bash "$src/tests/swift/swift-store.sh" stop "$swift_dir" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
echo "tree $tree: $files files, $((bytes / 1048576)) MiB; $(nproc) cores;" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the store ---------------------------------------------------------------------------
publish=(--publish encode)
if [ "$store" = swift ]; then
  swift_dir=$work/swift
  if out=$(bash "$src/tests/swift/swift-store.sh" start "$swift_dir" 2>&1); then
    endpoint=$(echo "$out" | grep -o 'http://[0-9.:]*' | tail -1)
    python3 "$src/tests/swift/s3_read.py" "$endpoint" agent-bucket mkbucket >/dev/null
    publish=(--publish s3 --endpoint "$endpoint" --bucket agent-bucket --access-key test:tester
             --secret-key testing --region us-east-1)
    echo "store: $endpoint (local Swift with s3api)"
  else
    echo "store: Swift did not start, batches are encoded and dropped" >&2
    echo "$out" | tail -5 >&2
    swift_dir=""
  fi
fi

# Runs a command under /usr/bin/time; `name.time` gets "seconds peak_rss_kb cpu_seconds" (user +
# system, all processes), `name.out` the output.
timed() {
  local name=$1
  shift
  local rc=0
  /usr/bin/time -f "%e %M %U %S" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.rc"
  return 0
}
secs() { cut -d' ' -f1 "$work/$1.time"; }
rss() { cut -d' ' -f2 "$work/$1.time"; }
cpu() { awk '{ printf "%.2f", $3 + $4 }' "$work/$1.time"; }
# A field of the scan_bench line for sync N.
field() { grep "^sync $2 " "$work/$1.out" | grep -o " $3=[^ ]*" | cut -d= -f2; }
check_rc() {
  if [ "$(cat "$work/$1.rc")" != 0 ]; then
    echo "$1 failed:" >&2
    tail -20 "$work/$1.out" >&2
    exit 1
  fi
}

# ---- warm the cache ------------------------------------------------------------------------
find "$tree" -type f -print0 | xargs -0 -P2 -n 500 cat >/dev/null

# ---- scan alone and the first sync ---------------------------------------------------------
# Each full sync uses its own attribute key, so it finds no record it trusts: the scan alone
# creates the records of a never-scanned tree, the first sync reads, hashes and replaces them.
timed alone "$scan_bench" --tree "$tree" --mac-key b --sync full --publish none --all-files --timing
check_rc alone
timed first "$scan_bench" --tree "$tree" --mac-key a --sync full "${publish[@]}" --all-files \
  --timing --state "$work/state"
check_rc first

# ---- aide --init and sha256sum ---------------------------------------------------------------
cat >"$work/aide.conf" <<EOF
database_in=file:$work/aide.db
database_out=file:$work/aide.db.new
database_new=file:$work/aide.db.new
gzip_dbout=no
report_url=file:$work/aide.report
Bench = p+i+n+u+g+s+b+m+c+sha256
$tree Bench
EOF
timed aide_init aide --config "$work/aide.conf" --init
check_rc aide_init
mv "$work/aide.db.new" "$work/aide.db"
timed sha256 bash -c "find '$tree' -type f -print0 | xargs -0 -P2 -n 500 sha256sum >/dev/null"
check_rc sha256

# ---- second and third syncs, aide --check, the metadata limit ---------------------------------
timed second "$scan_bench" --tree "$tree" --mac-key a --sync delta --sync delta "${publish[@]}" \
  --all-files --timing --state "$work/state"
check_rc second
timed aide_check aide --config "$work/aide.conf" --check
# aide --check exits with a bit mask of the kinds of changes found (1-7); 14 and up are errors.
if [ "$(cat "$work/aide_check.rc")" -ge 14 ]; then check_rc aide_check; fi
timed limit "$metadata_limit" "$tree" 2
check_rc limit

# ---- the agent, default filter (extra row, last: it replaces the PHP files' records) ---------
if [ "$default_row" = 1 ]; then
  timed default "$scan_bench" --tree "$tree" --mac-key c --sync full "${publish[@]}" --timing
  check_rc default
fi

# ---- the table -------------------------------------------------------------------------------
first_c=$(field first 1 cpu_s)
alone_c=$(field alone 1 cpu_s)
second_c=$(field second 1 cpu_s)
third_c=$(field second 2 cpu_s)
dflt_c=$( [ "$default_row" = 1 ] && field default 1 cpu_s || echo "")
first_s=$(field first 1 seconds)
alone_s=$(field alone 1 seconds)
second_s=$(field second 1 seconds)
third_s=$(field second 2 seconds)
limit_s=$(grep "pass 2" "$work/limit.out" | grep -o 'seconds=[^ ]*' | cut -d= -f2)
aide_init_s=$(secs aide_init)
aide_check_s=$(secs aide_check)
sha_s=$(secs sha256)
rss_kb=$(printf '%s\n' "$(rss alone)" "$(rss first)" "$(rss second)" | sort -n | tail -1)
if [ "$files" -ge 500000 ]; then rss_goal_mb=128; else rss_goal_mb=64; fi

echo
echo "Per-run output:"
for r in alone first second limit default; do
  # The agent's log lines (JSON) are left out.
  [ -f "$work/$r.out" ] && sed "s/^/  [$r] /" "$work/$r.out" | grep -v "^  \[$r\] {" || true
done
changed=$(grep -c '^[fd]' "$work/aide.report" 2>/dev/null || true)
echo "  [aide --check] exit $(cat "$work/aide_check.rc"), ${changed:-0} changed entries listed"

awk -v n="$files" -v first="$first_s" -v alone="$alone_s" -v second="$second_s" \
  -v third="$third_s" -v limit="$limit_s" -v ainit="$aide_init_s" -v acheck="$aide_check_s" \
  -v sha="$sha_s" -v rss="$rss_kb" -v rssgoal="$rss_goal_mb" -v first_c="$first_c" \
  -v alone_c="$alone_c" -v second_c="$second_c" -v third_c="$third_c" -v dflt_c="$dflt_c" \
  -v ainit_c="$(cpu aide_init)" -v acheck_c="$(cpu aide_check)" -v sha_c="$(cpu sha256)" \
  -v limit_c="$(cpu limit)" \
  -v dflt="$( [ "$default_row" = 1 ] && field default 1 seconds || echo "")" 'BEGIN {
  printf "\n%-44s %10s %12s %10s\n", "run", "seconds", "files/s", "cpu s"
  row("scan alone (full sync, nothing published)", alone, alone_c)
  row("first sync (full, published)", first, first_c)
  if (dflt != "") row("first sync, agent default filter (info)", dflt, dflt_c)
  row("aide --init (sha256 + attributes)", ainit, ainit_c)
  row("sha256sum, xargs -P2", sha, sha_c)
  row("second sync (delta, attributes trusted)", second, second_c)
  row("third sync (delta, change times only)", third, third_c)
  row("aide --check", acheck, acheck_c)
  row("metadata limit, 2 passes (time: pass 2)", limit, limit_c)
  printf "\n%-58s %10s %8s %s\n", "goal", "measured", "target", ""
  goal("first sync vs aide --init (speed-up)", ainit / first, 2)
  goal("scan alone vs sha256sum (files/s ratio)", sha / alone, 1.5)
  goal("second sync vs aide --check (speed-up)", acheck / second, 20)
  goal("second sync vs metadata limit (files/s ratio)", limit / second, 0.5)
  printf "%-58s %8.1fMB %6dMB %s\n", "peak RSS of scan_bench", rss / 1024, rssgoal,
         (rss / 1024 < rssgoal ? "met" : "NOT MET")
  printf "\nthe same goals on CPU seconds (user + system, less sensitive to other load):\n"
  goal("first sync vs aide --init", ainit_c / first_c, 2)
  goal("scan alone vs sha256sum", sha_c / alone_c, 1.5)
  goal("second sync vs aide --check", acheck_c / second_c, 20)
}
function row(name, s, c) {
  printf "%-44s %10.2f %12.0f %10.2f\n", name, s, (s > 0 ? n / s : 0), c
}
function goal(name, v, t) {
  printf "%-58s %9.2fx %7.1fx %s\n", name, v, t, (v >= t ? "met" : "NOT MET")
}'
