#!/usr/bin/env bash
# A campaign on GNU parallel stopped part-way by SIGTERM and resumed by the
# same command: no run half-recorded after the stop, and after the resume
# the merged table has every run exactly once.
# usage: resume.sh CAMPAIGN WORK_DIR
set -euo pipefail
campaign=$1
work=$2/campaign-resume
skip() { echo "skipped: $*"; exit 77; }
command -v parallel >/dev/null || skip "GNU parallel is not installed (apt-get install parallel)"
command -v jq >/dev/null || skip "jq is not installed (apt-get install jq)"
rm -rf "$work"
mkdir -p "$work"
cat >"$work/resume.toml" <<'TOML'
name = "resume"
[sweep]
seed = { from = 1, to = 20 }
gps-noise = [0, 2]
TOML
out=$work/out
records() { find "$out/runs" -name 'r*.json' ! -name '*.part*' 2>/dev/null | wc -l; }

"$campaign" run "$work/resume.toml" --out "$out" -j 2 2>"$work/first.err" &
pid=$!
# Stopped once a few runs are in: by its pid, as a scheduler or a user would.
for _ in $(seq 300); do
    [ "$(records)" -ge 6 ] && break
    sleep 0.05
done
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
stopped=$(records)
echo "stopped with exit code $code after $stopped of 40 runs"
[ "$code" -eq 143 ] || { echo "FAIL: campaign run ended with $code, not 143 (SIGTERM)"; cat "$work/first.err"; exit 1; }
[ "$stopped" -lt 40 ] || { echo "FAIL: the campaign finished before the stop; nothing was resumed"; exit 1; }
leftover=$(find "$out/runs" -name '*.part*' | wc -l)
[ "$leftover" -eq 0 ] || { echo "FAIL: $leftover half-written records after the stop"; ls "$out/runs"; exit 1; }
logged=$(($(wc -l <"$out/joblog") - 1))

"$campaign" run "$work/resume.toml" --out "$out" -j 2 2>"$work/second.err" || {
    echo "FAIL: the resumed campaign failed"; cat "$work/second.err"; exit 1; }
grep -q "40 runs in $out, $stopped recorded before" "$work/second.err" || {
    echo "FAIL: the resume did not start from the runs recorded"; cat "$work/second.err"; exit 1; }
"$campaign" merge --tracks 0 "$out" >"$work/merge.out" || { echo "FAIL: merge"; cat "$work/merge.out"; exit 1; }

# Every run once: in the job log, in the records, in the merged tables.
dups=$(tail -n +2 "$out/joblog" | cut -f1 | sort | uniq -d | wc -l)
total=$(($(wc -l <"$out/joblog") - 1))
[ "$dups" -eq 0 ] && [ "$total" -eq 40 ] || { echo "FAIL: the job log has $total runs, $dups twice"; exit 1; }
[ "$(jq -r .id "$out/runs.jsonl" | sort -u | wc -l)" -eq 40 ] || { echo "FAIL: runs.jsonl ids"; exit 1; }
[ "$(wc -l <"$out/runs.jsonl")" -eq 40 ] || { echo "FAIL: runs.jsonl lines"; exit 1; }
[ "$(jq -s 'map(select(.recorded and .record.end.reason == "course done")) | length' "$out/runs.jsonl")" -eq 40 ] || {
    echo "FAIL: not every run recorded as done"; exit 1; }
[ "$(tail -n +2 "$out/runs.csv" | cut -d, -f1 | sort -u | wc -l)" -eq 40 ] || { echo "FAIL: runs.csv ids"; exit 1; }
echo "resumed: $logged runs logged before the stop, $((40 - stopped)) run after it; 40 merged once each"
rm -rf "$work"
