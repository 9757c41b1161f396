#!/usr/bin/env bash
# Runs the zuq-ptyd program's benchmarks and prints what they measured:
# - the output throughput through the daemon against a plain pseudo-terminal read loop, the two
#   alternated over several pairs (one run of each is too noisy to judge), with the median ratio
#   (goal: 0.9 or more);
# - the re-attach of 50 full backlogs and the resident memory of an idle session;
# - the backlog: the cost of a push into a full backlog against moving the retained text on every
#   trim (goal: at least 10 times cheaper), and the bytes one full backlog allocates (goal: at most
#   1.3 MiB).
# Usage: bench/ptyd/run.sh [build folder [pairs]], default build/release (built if needed), 5 pairs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
pairs=${2:-5}
[ -d "$build" ] || cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zuq_ptyd_daemon_bench zuq_ptyd_backlog_bench >/dev/null

json=$(mktemp)
trap 'rm -f "$json"' EXIT

# field BENCHMARK-BINARY NAME FIELD: the field of the named benchmark's one run.
field() {
    "$1" --benchmark_filter="^$2(/|\$)" --benchmark_format=json >"$json" 2>/dev/null
    # The JSON report has one "key": value per line.
    awk -F': ' -v want="\"$3\"" '{ gsub(/^ +|,$/, "") } $1 == want { print $2; exit }' "$json"
}

daemon_bench=$build/bench/zuq_ptyd_daemon_bench
backlog_bench=$build/bench/zuq_ptyd_backlog_bench

ratios=()
for i in $(seq "$pairs"); do
    plain=$(field "$daemon_bench" BM_Output_PlainPty bytes_per_second)
    daemon=$(field "$daemon_bench" BM_Output_Daemon bytes_per_second)
    cpu=$(awk -F': ' '{ gsub(/^ +|,$/, "") } $1 == "\"daemon_cpu_ms_per_mib\"" { print $2; exit }' "$json")
    ratio=$(awk -v d="$daemon" -v p="$plain" 'BEGIN { printf "%.3f", d / p }')
    ratios+=("$ratio")
    awk -v i="$i" -v p="$plain" -v d="$daemon" -v r="$ratio" -v c="$cpu" 'BEGIN {
        printf "output, pair %d: plain pty %6.1f MiB/s, through zuq-ptyd %6.1f MiB/s, ratio %.2f, daemon CPU %.1f ms/MiB\n",
               i, p / 1048576, d / 1048576, r, c }'
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ r[NR] = $1 } END {
    print (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }')
printf "ratio daemon / plain, median:  %8.2f   (goal >= 0.90)\n" "$median"

reattach_ms=$(field "$daemon_bench" BM_Reattach_50FullBacklogs real_time)
reattach_bps=$(field "$daemon_bench" BM_Reattach_50FullBacklogs bytes_per_second)
idle_kib=$(field "$daemon_bench" BM_IdleSession_ResidentMemory rss_kib_per_session)
awk -v ms="$reattach_ms" -v bps="$reattach_bps" -v kib="$idle_kib" 'BEGIN {
    printf "re-attach of 50 full backlogs: %8.1f ms   (%.1f MiB/s of replay)\n", ms, bps / 1048576
    printf "resident memory, idle session: %8.1f KiB\n", kib }'

moving=$(field "$backlog_bench" BM_BacklogPushFull_MoveEveryTrim real_time)
pushed=$(field "$backlog_bench" BM_BacklogPushFull_Compacted real_time)
allocated=$(field "$backlog_bench" BM_BacklogPushFull_Compacted allocated_kib)
awk -v m="$moving" -v p="$pushed" -v a="$allocated" 'BEGIN {
    printf "backlog push, full, 16 KiB:    %8.0f ns   (moving the text every trim: %.0f ns, %.1f times the cost; goal >= 10)\n", p, m, m / p
    printf "backlog memory, full:          %8.0f KiB  (%.2f MiB; goal <= 1.30)\n", a, a / 1024 }'
