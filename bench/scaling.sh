#!/bin/sh
# The packet path's scaling table: builds the release preset, runs the
# BM_Scaling cases of packet_path_bench pinned to one core, and prints a
# markdown table of ns per packet (min / median / max over the
# repetitions) with kernel allocations per packet.
#
#   bench/scaling.sh [-c CPU] [-r REPETITIONS] [-f FILTER] [-n]
#     -c  core to pin to (default 2)
#     -r  repetitions per case (default 5)
#     -f  extra --benchmark_filter regex within BM_Scaling (default: all)
#     -n  no build: use build/release as it is
set -eu

cpu=2
reps=5
filter=
build=1
usage="usage: $0 [-c CPU] [-r REPETITIONS] [-f FILTER] [-n]"
case "${1:-}" in
    -h | --help) echo "$usage"; exit 0 ;;
esac
while getopts c:r:f:n opt; do
    case $opt in
        c) cpu=$OPTARG ;;
        r) reps=$OPTARG ;;
        f) filter=$OPTARG ;;
        n) build=0 ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ "$build" = 1 ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j4 --target packet_path_bench >/dev/null
fi
bin=build/release/packet_path_bench
[ -x "$bin" ] || { echo "$0: $bin not built" >&2; exit 1; }

out=$(mktemp)
log=$(mktemp)
trap 'rm -f "$out" "$log"' EXIT INT TERM
if ! taskset -c "$cpu" "$bin" --benchmark_filter="BM_Scaling${filter:+.*$filter}" \
    --benchmark_repetitions="$reps" --benchmark_out="$out" --benchmark_out_format=json \
    >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi

python3 - "$out" "$cpu" "$reps" <<'PY'
import json, statistics, sys

path, cpu, reps = sys.argv[1], sys.argv[2], sys.argv[3]
with open(path) as f:
    runs = json.load(f)["benchmarks"]
cases = {}
for r in runs:
    if r.get("run_type", "iteration") != "iteration":
        continue
    name = r["run_name"] if "run_name" in r else r["name"]
    c = cases.setdefault(name, {"ns": [], "allocs": [], "queued": []})
    c["ns"].append(1e9 / r["items_per_second"])
    c["allocs"].append(r["kmem_allocs_per_pkt"])
    c["queued"].append(r["queued_at_end"])

def fields(name):
    parts = dict(p.split(":", 1) for p in name.split("/")[1:] if ":" in p)
    proto = {"17": "UDP", "6": "TCP"}.get(parts.get("proto"), parts.get("proto"))
    return [parts.get("classes"), parts.get("filters"), parts.get("depth"), proto,
            "oldest" if parts.get("late") == "1" else "newest", parts.get("conv")]

print(f"packet_path_bench BM_Scaling, taskset -c {cpu}, {reps} repetitions; ns per packet\n")
print("| classes | filters | depth | proto | matching binding | conversations | min ns | median ns | max ns | kmem allocs/pkt |")
print("|---:|---:|---:|---|---|---:|---:|---:|---:|---:|")
for name, c in cases.items():
    ns = c["ns"]
    print("| " + " | ".join(fields(name)) +
          f" | {min(ns):.0f} | {statistics.median(ns):.0f} | {max(ns):.0f} | {statistics.median(c['allocs']):.2f} |")
PY
