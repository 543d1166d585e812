#!/bin/sh
# Installs what is missing, builds, and runs the main job: korvo-host on the
# sample topology holding the sample policy itself (--policy), the live
# configuration shown, velstat printing the classes filling to their rates
# for a few seconds, korvoctl's statistics view, the flows of the web class
# (not in LAN mode), and a clean stop.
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
topology=examples/topology.yaml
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
echo "== velstat -c -o npkts,nbytes,drops,rate -I $directions root   (5 polls, 1 s apart)"
KORVO_RUNDIR="$rundir" NLSPATH="$bin/%N.cat" "$bin/velstat" -c -o npkts,nbytes,drops,rate \
    -n 5 -I "$directions" root || true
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
