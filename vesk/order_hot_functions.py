#!/usr/bin/env python3
"""Writes the order in which lld lays out vesk's hot functions.

    vesk/order_hot_functions.py BUILT_VESK [--out vesk/hot_functions.txt]

Every message costs a process start, and most of a start's time goes to page
faults. Placed side by side, the functions a deliver, a stop and a poll run
fill a few pages of text instead of touching one page each all over the
binary. This runs each of them once under callgrind (valgrind) in a private
home and writes every function they ran, by its symbol name: first those of
deliver, the most frequent command, then what stop and poll add. Functions
left out keep their place after the listed ones, so a stale list costs only
pages, never correctness.

Run it again on a build of the current sources whenever the start path
changes. The build reads the list only when it links with lld.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# "fn=(12) name" names a function the first time its id appears; calls
# ("cfn=") name the callee the same way.
NAMED = re.compile(r"^c?fn=\(\d+\) (.+)$")
# Callgrind marks recursion depths as name'2, name'3...
DEPTH = re.compile(r"'\d+$")


def functions_run(vesk, arguments, stdin, env, work):
    out = work / "callgrind.out"
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}", vesk,
         *arguments], input=stdin, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0 or not out.exists():
        sys.exit(f"order_hot_functions: vesk {' '.join(arguments)} failed under callgrind:\n"
                 f"{result.stderr.decode(errors='replace')[-2000:]}")
    names = []
    for line in out.read_text(errors="replace").splitlines():
        match = NAMED.match(line)
        if match:
            name = DEPTH.sub("", match.group(1))
            # An address stands for code without a symbol, and valgrind's own
            # entries are in parentheses: nothing to order.
            if not name.startswith(("0x", "(")):
                names.append(name)
    out.unlink()
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("vesk", type=Path, help="a vesk built from the current sources")
    parser.add_argument("--out", type=Path,
                        default=Path(__file__).resolve().parent / "hot_functions.txt")
    options = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("order_hot_functions: needs valgrind (apt-get install valgrind)")
    vesk = str(options.vesk.resolve())
    with tempfile.TemporaryDirectory(prefix="vesk-order-") as scratch:
        work = Path(scratch)
        env = {**os.environ, "HOME": str(work), "NBX_HOME": str(work / ".nbx")}
        env.pop("VESK_SESSION_ID", None)
        subprocess.run([vesk, "setup", "hot"], env=env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A perch of its usual state: one message delivered before, so the
        # deliver numbers from a marker, and a poll that hands one over.
        subprocess.run([vesk, "deliver", "hot", "profiler"], input=b"warm-up\n", env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ordered = functions_run(vesk, ["deliver", "hot", "profiler"], b"message\n", env, work)
        ordered += functions_run(vesk, ["stop", "absent"], b"", env, work)
        ordered += functions_run(vesk, ["poll", "hot"], b"", env, work)
    seen = set()
    lines = []
    for name in ordered:
        if name not in seen:
            seen.add(name)
            lines.append(name)
    options.out.write_text("".join(f"{name}\n" for name in lines))
    print(f"order_hot_functions: {len(lines)} functions written to {options.out}")


if __name__ == "__main__":
    main()
