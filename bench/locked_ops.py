#!/usr/bin/env python3
"""Locked read-modify-write instructions per packet of a packet_path_bench case.

Runs one benchmark case under callgrind twice (two measuring times, so two
packet counts), finds every executed instruction that locks the bus (a
`lock` prefix, or `xchg` with a memory operand, which locks implicitly) in
the objects' disassembly, and prints the difference of the two runs divided
by the difference of their packet counts: the set-up's locked instructions
cancel out.  Packets are counted as calls of korvo's write put procedure
(one per packet sent down from the stream head).

    bench/locked_ops.py [--bin build/release/packet_path_bench]
                        [--filter 'BM_PacketPath/classes:1/frame:64/backlog:0/flows:0$']
                        [--by-function]

Needs valgrind and binutils (objdump).  Takes about ten seconds a case.
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

PUT_FN = "cbq_wput"


def run_callgrind(binary, flt, min_time, outdir, put_fn):
    out = os.path.join(outdir, f"cg.{min_time}")
    cmd = [
        "valgrind", "--tool=callgrind", "--dump-instr=yes", "--dump-line=no", "--compress-pos=no",
        f"--callgrind-out-file={out}", binary, f"--benchmark_filter={flt}", f"--benchmark_min_time={min_time}",
    ]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return parse(out, put_fn)


def parse(path, put_fn):
    """(object, address) -> executions, and the calls of put_fn."""
    names = {"ob": {}, "fn": {}, "cfn": {}}
    counts = collections.Counter()
    fn_of = {}
    ob = fn = cfn = None
    puts = 0
    skip_next = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line or line[0] == "#":
                continue
            m = re.match(r"(ob|fn|cfn|cob)=(?:\((\d+)\))?\s*(.*)", line)
            if m:
                kind, ident, name = m.groups()
                table = names["fn" if kind in ("fn", "cfn") else "ob"]
                if ident is not None:
                    if name:
                        table[ident] = name
                    name = table.get(ident, name)
                if kind == "ob":
                    ob = name
                elif kind == "fn":
                    fn = name
                elif kind == "cfn":
                    cfn = name
                continue
            if line.startswith("calls="):
                if cfn is not None and cfn.startswith(put_fn + "("):
                    puts += int(line.split("=")[1].split()[0])
                skip_next = True
                continue
            if line[0] in "0123456789+-*" and ob is not None:
                parts = line.split()
                if skip_next:  # the inclusive cost of the call just named
                    skip_next = False
                    continue
                if len(parts) >= 2 and parts[0].startswith("0x"):
                    addr = int(parts[0], 16)
                    counts[(ob, addr)] += int(parts[1])
                    fn_of[(ob, addr)] = fn
                continue
            if "=" in line.split()[0]:
                continue
    return counts, fn_of, puts


def locked_addresses(obj):
    """Address of every locking instruction of obj."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", obj], check=True, capture_output=True,
                         text=True).stdout
    locked = {}
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(.*)", line)
        if not m:
            continue
        ins = m.group(2).strip()
        if ins.startswith("lock ") or (ins.startswith("xchg") and "(" in ins):
            locked[int(m.group(1), 16)] = ins
    return locked


def tally(run, cache):
    counts, fn_of, puts = run
    total = 0
    per_fn = collections.Counter()
    for (ob, addr), n in counts.items():
        if not os.path.exists(ob):
            continue
        if ob not in cache:
            cache[ob] = locked_addresses(ob)
        if addr in cache[ob]:  # callgrind gives addresses as the object's own
            total += n
            per_fn[f"{fn_of[(ob, addr)]}: {cache[ob][addr]}"] += n
    return total, per_fn, puts


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default="build/release/packet_path_bench")
    ap.add_argument("--filter", default="BM_PacketPath/classes:1/frame:64/backlog:0/flows:0$")
    ap.add_argument("--by-function", action="store_true", help="also list the locked instructions per packet")
    ap.add_argument("--count-fn", default=PUT_FN,
                    help=f"the function called once per packet (default {PUT_FN}, korvo's write put procedure)")
    args = ap.parse_args()
    cache = {}
    with tempfile.TemporaryDirectory() as d:
        a = tally(run_callgrind(args.bin, args.filter, 0.05, d, args.count_fn), cache)
        b = tally(run_callgrind(args.bin, args.filter, 0.3, d, args.count_fn), cache)
    packets = b[2] - a[2]
    if packets <= 0:
        sys.exit(f"{sys.argv[0]}: no packets counted (is {args.count_fn} called?)")
    print(f"{args.filter}: {(b[0] - a[0]) / packets:.2f} locked instructions per packet "
          f"({packets} packets between the two runs)")
    if args.by_function:
        for key in sorted(set(a[1]) | set(b[1]), key=lambda k: -(b[1][k] - a[1][k])):
            per = (b[1][key] - a[1][key]) / packets
            if abs(per) >= 0.005:
                print(f"  {per:6.2f}  {key}")


if __name__ == "__main__":
    main()
