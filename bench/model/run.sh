#!/usr/bin/env bash
# Runs the local model's download benchmarks once and prints what they measured, with the ratios
# of the downloader's transfer throughput to that of `curl -o` and of its verification to that of
# `openssl dgst -sha256` (goals: 0.9 or more each), and the most body bytes that waited in memory
# between the transfer and the file writer. Needs about 3 GiB free beside the build.
# Usage: bench/model/run.sh [build folder], default build/release (built if needed).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
[ -d "$build" ] || cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zuq_qwen_download_bench >/dev/null

json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/zuq_qwen_download_bench" --benchmark_format=json >"$json" 2>/dev/null

# The JSON report has one "key": value per line; each run starts with its "name".
awk -F': ' '
    { gsub(/^ +|,$/, "") }
    $1 == "\"name\"" { name = $2; gsub(/"/, "", name); sub(/\/.*/, "", name) }
    $1 == "\"bytes_per_second\"" { bps[name] = $2 }
    $1 == "\"install_seconds\"" { install[name] = $2 }
    $1 == "\"peak_rss_kib\"" { peak[name] = $2 }
    $1 == "\"peak_rss_rise_kib\"" { rise[name] = $2 }
    $1 == "\"peak_waiting_bytes\"" { waiting[name] = $2 }
    END {
        curl = bps["BM_Download_CurlO"]; ours = bps["BM_Download_QwenDownloader"]
        printf "download 1 GiB, curl -o:            %8.1f MiB/s\n", curl / 1048576
        printf "download 1 GiB, QwenDownloader:     %8.1f MiB/s\n", ours / 1048576
        printf "ratio downloader / curl:            %8.2f   (goal >= 0.90)\n", ours / curl
        printf "downloader start to ready:          %8.2f s   (transfer, verify, install)\n",
               install["BM_Download_QwenDownloader"]
        printf "peak resident memory, whole process:%8.1f MiB (rise during the run %.1f MiB)\n",
               peak["BM_Download_QwenDownloader"] / 1024, rise["BM_Download_QwenDownloader"] / 1024
        printf "peak bytes waiting in memory:       %8.1f MiB (bound 16 MiB)\n",
               waiting["BM_Download_QwenDownloader"] / 1048576
        dgst = bps["BM_Hash_OpensslDgst"]; matches = bps["BM_Hash_Matches"]
        printf "sha-256 1 GiB, openssl dgst:        %8.1f MiB/s\n", dgst / 1048576
        printf "sha-256 1 GiB, matches:             %8.1f MiB/s\n", matches / 1048576
        printf "ratio matches / openssl dgst:       %8.2f   (goal >= 0.90)\n", matches / dgst
    }' "$json"
