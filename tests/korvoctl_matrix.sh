#!/bin/bash
# What every korvoctl subcommand answers in four situations, as a markdown
# table of exit status and first line of output:
#
#   --help           korvoctl SUBCOMMAND --help
#   unknown iface    a host with a configuration daemon (--policy), asked
#                    about simeth9, which it does not have
#   no host          a run directory where no host runs
#   held elsewhere   a host without a daemon whose configuration another
#                    control stream holds (korvoctl load --background)
#
#   tests/korvoctl_matrix.sh [BUILD_DIR]    (default build/debug)
#
# The first line is standard output's when korvoctl ends with 0 and
# printed there, else standard error's.  Everything it starts (two hosts,
# one holder) it ends again by their pids; its temporary directory goes too.
set -u

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$SRC/build/debug}
CTL=$BUILD/korvoctl
HOST=$BUILD/korvo-host
for b in "$CTL" "$HOST"; do
    [ -x "$b" ] || { echo "korvoctl_matrix: no $b (build first, or give the build directory)" >&2; exit 2; }
done

TMP=$(mktemp -d /tmp/korvoctl-matrix.XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do
        kill "$p" 2>/dev/null
    done
    for p in "${PIDS[@]}"; do
        wait "$p" 2>/dev/null
    done
    rm -rf "$TMP"
}
trap cleanup EXIT

POLICY=$SRC/examples/policy.yaml
TOPOLOGY=$SRC/examples/topology.yaml
# The sample policy on an interface the host does not have, and with one
# rate changed (so that apply has something to change).
sed 's/simeth0/simeth9/' "$POLICY" >"$TMP/simeth9.yaml"
sed '0,/rate: 4M/s//rate: 3M/' "$POLICY" >"$TMP/other.yaml"

# start_host DIR [ARGS...]: a host in DIR, once it is ready.
start_host() {
    local dir=$1
    shift
    mkdir -p "$dir"
    "$HOST" --topology "$TOPOLOGY" --rundir "$dir" "$@" 2>"$dir/stderr" &
    PIDS+=($!)
    for _ in $(seq 100); do
        grep -q "ready: control device" "$dir/stderr" && return 0
        sleep 0.1
    done
    echo "korvoctl_matrix: the host in $dir did not come up:" >&2
    cat "$dir/stderr" >&2
    exit 2
}

start_host "$TMP/daemon" --policy "$POLICY"
start_host "$TMP/plain"
mkdir -p "$TMP/none"
"$CTL" --rundir "$TMP/plain" load --background "$POLICY" >"$TMP/holder" 2>&1 ||
    { echo "korvoctl_matrix: the holder did not start: $(cat "$TMP/holder")" >&2; exit 2; }
PIDS+=($(sed -n 's/.*holding the configuration in process \([0-9]*\).*/\1/p' "$TMP/holder"))

# cell RUNDIR ARGS...: "exit: first line" of korvoctl ARGS on RUNDIR.
cell() {
    local dir=$1
    shift
    local out=$TMP/out err=$TMP/err rc
    # events runs until interrupted: a second is enough to see it start.
    timeout --preserve-status -s INT 1 "$CTL" --rundir "$dir" "$@" >"$out" 2>"$err" </dev/null
    rc=$?
    local line
    if [ "$rc" = 0 ] && [ -s "$out" ]; then
        line=$(head -n 1 "$out")
    elif [ -s "$err" ]; then
        line=$(head -n 1 "$err")
    else
        line=$(head -n 1 "$out")
    fi
    line=${line//$TMP/TMP}
    line=${line//$SRC/SRC}
    line=${line//|/\\|}
    printf '%s: `%s`' "$rc" "$line"
}

# subcommand | arguments for a known direction | for simeth9 (empty: takes none)
ROWS=(
    "load|--once $TMP/other.yaml|--once $TMP/simeth9.yaml"
    "apply|--once $TMP/other.yaml|--once $TMP/simeth9.yaml"
    "check|$POLICY|$TMP/simeth9.yaml"
    "show||"
    "stats|simeth0 out|simeth9 out"
    "reset-counters|simeth0 out|simeth9 out"
    "clear||"
    "reset||"
    "reset|--yes|"
    "status|simeth0 out stats --once|simeth9 out stats --once"
    "flows|simeth0 out web|simeth9 out web"
    "events||"
)

echo "| subcommand | --help | unknown interface (simeth9) | no host running | held by another stream |"
echo "|---|---|---|---|---|"
for row in "${ROWS[@]}"; do
    IFS='|' read -r sub known unknown <<<"$row"
    # shellcheck disable=SC2086 # the arguments are words
    help=$(cell "$TMP/none" $sub --help)
    if [ -n "$unknown" ]; then
        # shellcheck disable=SC2086
        unk=$(cell "$TMP/daemon" $sub $unknown)
    else
        unk="n/a (names no interface)"
    fi
    # shellcheck disable=SC2086
    none=$(cell "$TMP/none" $sub $known)
    # shellcheck disable=SC2086
    held=$(cell "$TMP/plain" $sub $known)
    label=$sub
    [ -n "$known" ] && [ "$known" = "--yes" ] && label="reset --yes"
    echo "| $label | $help | $unk | $none | $held |"
done
