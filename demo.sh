#!/bin/sh
# Installs what is missing, builds, and runs the main job: korvo-host on the
# demo topology (sources that offer known rates) holding the sample policy
# itself (--policy), the live configuration shown, velstat over two phases
# (a borrower taking the spare, then held back to its rate by a class of
# higher priority), korvoctl's statistics view, the flows of the web class,
# and a clean stop.
# `./demo.sh --lan` runs the same on the transparent LAN mode sample: korvo
# between a router and a LAN, forwarding and shaping both ways.
# `./demo.sh --demo` runs the small simulated demonstration instead.
set -e
cd "$(dirname "$0")"
./tools/setup-deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target korvo-host korvoctl velstat
bin=./build/release
if [ "$1" = "--demo" ]; then
    exec "$bin/korvo-host" --demo
fi
topology=examples/demo-topology.yaml
policy=examples/policy.yaml
directions=simeth0_out
lan=
if [ "$1" = "--lan" ]; then
    topology=examples/lan-topology.yaml
    policy=examples/lan-policy.yaml
    directions=simeth0_out,simeth0_in
    lan=1
elif [ -n "$1" ]; then
    echo "usage: $0 [--lan | --demo]" >&2
    exit 1
fi

rundir=$(mktemp -d "${TMPDIR:-/tmp}/korvo-demo.XXXXXX")
chmod 755 "$rundir"
log="$rundir/host.log"
# The host holds the policy itself (its configuration daemon).
"$bin/korvo-host" --topology "$topology" --policy "$policy" --rundir "$rundir" \
    --log "$rundir/korvo.log" 2>"$log" &
host=$!
started=$(date +%s)
cleanup() {
    kill -TERM "$host" 2>/dev/null || true
    wait "$host" 2>/dev/null || true
    rm -rf "$rundir"
}
trap cleanup EXIT INT TERM

# Wait (up to 10 s) for the host to say it is ready.
n=0
until grep -q 'korvo-host: ready' "$log" 2>/dev/null; do
    if ! kill -0 "$host" 2>/dev/null || [ $n -ge 100 ]; then
        cat "$log" >&2
        echo "demo: korvo-host did not start" >&2
        exit 1
    fi
    n=$((n + 1))
    sleep 0.1
done
cat "$log"

echo "== korvoctl show   (the policy the host loaded with --policy $policy)"
"$bin/korvoctl" --rundir "$rundir" show || true
velstat() {
    KORVO_RUNDIR="$rundir" NLSPATH="$bin/%N.cat" "$bin/velstat" "$@" || true
}
# Per-second figures only: velstat's first poll has no second before it
# (its counts are the totals so far), so its rows are left out.
per_second() {
    awk '/^[^ ]+_(in|out) +root /{polls++} /^[^ ]+_(in|out) /{if (polls < 2) next} {print}'
}
if [ -z "$lan" ]; then
    # The phases are set by the sources' start times in $topology.
    echo "== phase 1, seconds 1-6: voice offers 3M, bulk 6M, the default class other 0.5M; web is idle"
    echo "   look at bulk: its own 2M, and it borrows the spare up to its max, 5M (borrows > 0); its drops are"
    echo "   the 1M it offers beyond that. root sends 8.5M: the 1.5M left over is nobody's to take."
    echo "== velstat -b -c -o npkts,drops,borrows,rate -I $directions root   (per second; rate in bit/s)"
    velstat -b -c -o npkts,drops,borrows,rate -n 6 -I "$directions" root | per_second
    until [ $(($(date +%s) - started)) -ge 8 ]; do
        sleep 0.2
    done
    echo "== phase 2, from second 7: web offers 6M as well, 10.5M more than root's 10M in all"
    echo "   look at web and bulk: web (priority 1) borrows first and gets 4.5M, its 4M and the 0.5M left;"
    echo "   bulk (priority 2) is held back to its own 2M (borrows 0) and drops the rest. root is full, 10M."
    velstat -b -c -o npkts,drops,borrows,rate -n 5 -I "$directions" root | per_second
else
    echo "== velstat -c -o npkts,nbytes,drops,rate -I $directions root   (5 polls, 1 s apart)"
    velstat -c -o npkts,nbytes,drops,rate -n 5 -I "$directions" root
fi
echo "== korvoctl stats simeth0 out   (the daemon's view: rates, 64-bit counters)"
"$bin/korvoctl" --rundir "$rundir" stats simeth0 out || true
if [ -z "$lan" ]; then
    echo "== korvoctl flows simeth0 out web   (the class with flow_reports: true)"
    "$bin/korvoctl" --rundir "$rundir" flows simeth0 out web | head -n 8 || true
fi
echo "== stopping korvo-host (SIGTERM)"
kill -TERM "$host"
status=0
wait "$host" || status=$?
trap - EXIT INT TERM
sed -n '/shutting down/,$p' "$log"
rm -rf "$rundir"
exit $status
