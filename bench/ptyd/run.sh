#!/usr/bin/env bash
# Runs the zuq-ptyd program's benchmarks once and prints what they measured, with the ratio of the
# output throughput through the daemon to that of a plain pseudo-terminal read loop (goal: 0.8 or
# more). Usage: bench/ptyd/run.sh [build folder], default build/release (built if needed).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
[ -d "$build" ] || cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zuq_ptyd_daemon_bench >/dev/null

json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/zuq_ptyd_daemon_bench" --benchmark_format=json >"$json" 2>/dev/null

# The JSON report has one "key": value per line; each run starts with its "name".
awk -F': ' '
    { gsub(/^ +|,$/, "") }
    $1 == "\"name\"" { name = $2; gsub(/"/, "", name); sub(/\/.*/, "", name) }
    $1 == "\"real_time\"" { ms[name] = $2 }
    $1 == "\"bytes_per_second\"" { bps[name] = $2 }
    $1 == "\"rss_kib_per_session\"" { rss[name] = $2 }
    END {
        plain = bps["BM_Output_PlainPty"]; daemon = bps["BM_Output_Daemon"]
        printf "output, plain pty read loop:   %8.1f MiB/s\n", plain / 1048576
        printf "output, through zuq-ptyd:      %8.1f MiB/s\n", daemon / 1048576
        printf "ratio daemon / plain:          %8.2f   (goal >= 0.80)\n", daemon / plain
        printf "re-attach of 50 full backlogs: %8.1f ms   (%.1f MiB/s of replay)\n",
               ms["BM_Reattach_50FullBacklogs"], bps["BM_Reattach_50FullBacklogs"] / 1048576
        printf "resident memory, idle session: %8.1f KiB\n", rss["BM_IdleSession_ResidentMemory"]
    }' "$json"
