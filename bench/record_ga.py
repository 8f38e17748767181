"""Records the geometric-algebra runs the docs quote: bench/compact.py and
bench/ga.py --summary, one thread, pinned to one CPU, into the files
bench/chart.py draws (chart.COMPACT_RUN and chart.GA_RUN), replacing them.

    python bench/record_ga.py [--cpu N]      # or: bash scripts/qor bench-ga [--cpu N]

Each file starts with the command that made it and the load average at its
start; the run's own text follows. Without --cpu, the CPU of this process's
affinity set that was idlest over one second. A run that fails (a loop of
other bits, a peer that differs) leaves the recorded file as it was.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import chart  # noqa: E402


def busy_times():
    """Per CPU, (busy, total) jiffies from /proc/stat."""
    out = {}
    with open("/proc/stat", encoding="ascii") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                values = list(map(int, fields))
                idle = values[3] + values[4]
                out[int(name[3:])] = (sum(values) - idle, sum(values))
    return out


def idlest_cpu():
    allowed = sorted(os.sched_getaffinity(0))
    try:
        before = busy_times()
        time.sleep(1.0)
        after = busy_times()
    except OSError:
        return allowed[-1]

    def load(cpu):
        busy = after[cpu][0] - before[cpu][0]
        total = after[cpu][1] - before[cpu][1]
        return busy / total if total else 1.0

    return min(allowed, key=lambda cpu: (load(cpu), -cpu))


def record(script, options, path, cpu):
    command = f"QOR_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 taskset -c {cpu} python bench/{script}"
    command += "".join(f" {o}" for o in options)
    env = dict(os.environ, QOR_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    load = os.getloadavg()[0]
    print(f"$ {command}", flush=True)
    done = subprocess.run(
        [sys.executable, str(BENCH / script), *options],
        cwd=BENCH.parent,
        env=env,
        capture_output=True,
        encoding="utf-8",
        stdin=subprocess.DEVNULL,
        preexec_fn=lambda: os.sched_setaffinity(0, {cpu}),
    )
    print(done.stdout, end="")
    if done.returncode != 0:
        print(done.stderr, end="", file=sys.stderr)
        print(f"{script} exited with status {done.returncode}: {path.name} is left as it was", file=sys.stderr)
        return False
    path.write_text(f"{command}\n(load average {load:.2f} at the start)\n{done.stdout}", encoding="utf-8")
    print(f"recorded {path.relative_to(BENCH.parent)}")
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpu", type=int, help="the CPU to pin the runs to (default: the idlest)")
    args = parser.parse_args(argv)
    cpu = idlest_cpu() if args.cpu is None else args.cpu
    ok = record("compact.py", [], chart.COMPACT_RUN, cpu)
    ok = record("ga.py", ["--summary"], chart.GA_RUN, cpu) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
