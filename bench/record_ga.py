"""Records the geometric-algebra runs the docs quote: bench/compact.py and
bench/ga.py --summary, one thread, pinned to one CPU, into the files
bench/chart.py draws (chart.COMPACT_RUN and chart.GA_RUN), replacing them.

    python bench/record_ga.py [--cpu N]      # or: bash scripts/qor bench-ga [--cpu N]

Each file starts with the command that made it and the load average at its
start; the run's own text follows. Without --cpu, the CPU of this process's
affinity set that was idlest over one second. A run that fails (a loop of
other bits, a peer that differs) leaves the recorded file as it was.

Then it rewrites the tables of docs/benchmarks.md that quote these runs,
each between its marker comments (<!-- ga-table:begin --> ... <!--
ga-table:end -->, and compact-table's), from the recorded files, so one
command updates both; `--docs-only` rewrites them from the files as they are.
"""

from __future__ import annotations

import argparse
import os
import re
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


def commit():
    """The checkout's short commit, + where its tracked files differ from it."""
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=BENCH, capture_output=True,
                              encoding="utf-8", check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=BENCH,
                               capture_output=True, encoding="utf-8", check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + ("+" if dirty else "")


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
    header = f"{command}\n(load average {load:.2f} at the start, commit {commit()})\n"
    path.write_text(header + done.stdout, encoding="utf-8")
    print(f"recorded {path.relative_to(BENCH.parent)}")
    return True


# --- docs/benchmarks.md's tables, from the recorded files ---------------------

PAGE = BENCH.parent / "docs" / "benchmarks.md"
COMPACT_SECTION = 14
GA_SECTIONS = (12, 13)
_SUPERSCRIPT = str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹")


def pretty(title):
    """A run's row title in the page's typography: 10^5 as 10⁵, the operators' signs."""
    title = re.sub(r"10\^(\d+)", lambda m: "10" + m.group(1).translate(_SUPERSCRIPT), title)
    return title.replace(" ^ ", " ∧ ").replace(" x ", " × ").replace(" _| ", " ⌋ ")


def short_time(cell):
    """'22.12 ns' as '22.1 ns', '82.5 us' as '82.5 µs'; other cells as the page words them."""
    m = re.fullmatch(r"([0-9.]+) (ns|us|ms|s)", cell)
    if not m:
        return {"-": "", "failed": "fails"}.get(cell, cell)
    value = float(m.group(1))
    number = f"{value:,.0f}" if value >= 1000 else f"{value:#.3g}".rstrip(".")
    return f"{number} {m.group(2).replace('us', 'µs')}"


def provenance(text, path):
    """The recorded file, its command, load and commit, the machine and versions."""
    lines = text.splitlines()
    field = lambda name: " ".join(next((ln.split(":", 1)[1] for ln in lines if ln.startswith(f"{name}:")), "unknown").split())  # noqa: E731
    start = lines[1].strip("()") if len(lines) > 1 and lines[1].startswith("(") else "load not recorded"
    return (
        f"Recorded in `bench/runs/{path.name}` by `{lines[0]}` ({start}); "
        f"{field('CPU')}, {field('Python')}, NumPy {field('NumPy')}; {field('date')}."
    )


def _table(number, text):
    found = [(header, rows) for n, _, header, rows in chart.tables(text) if n == number]
    if not found:
        raise ValueError(f"the run has no section {number}")
    return found[0]


def matrix_block(text):
    """bench/motor_matrix.py's lines in the compact run: (points, {route: (ms, ns)}, ratio line)."""
    lines = text.splitlines()
    at = next((i for i, ln in enumerate(lines) if ln.startswith("PGA.apply(m, x, via=")), None)
    if at is None:
        return None
    points = int(lines[at + 1].split()[0])
    routes, ratio = {}, ""
    for line in lines[at + 2 :]:
        m = re.fullmatch(r"\s*(\S.*?)\s+([0-9.]+) ms\s+([0-9.]+) ns/point", line)
        if m:
            routes[m.group(1)] = (float(m.group(2)), float(m.group(3)))
        elif line.startswith("quaternion / qn matrix"):
            ratio = line
            break
        else:
            break
    return points, routes, ratio


def compact_table(text, path=chart.COMPACT_RUN):
    """The compact section's markdown: each shape's times and its ratio to the loop of its terms."""
    header, rows = _table(COMPACT_SECTION, text)
    col = {name: i for i, name in enumerate(header)}
    target = next(h for h in header if h.startswith("<= "))[3:]
    out = [
        f"| shape | terms | qor_numpy | numba | qor_numpy / numba | ≤ {target} | numba, no +0.0 | NumPy columns | kingdon |",
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- |",
    ]
    met = []
    for row in rows:
        c = lambda name: row[col[name]]  # noqa: E731
        verdict = c(f"<= {target}")
        met.append(verdict == "met")
        out.append(
            f"| {pretty(c('workload'))} | {c('terms')} | {short_time(c('qor_numpy'))} | {short_time(c('numba'))} "
            f"| {c('qor/numba')} | {'met' if verdict == 'met' else '**not met**'} "
            f"| {short_time(c('numba no +0.0'))} | {short_time(c('numpy'))} | {short_time(c('kingdon'))} |"
        )
    ratios = [float(row[col["qor/numba"]]) for row in rows]
    summary = [
        "",
        f"Every numba loop gave qor_numpy's bits (the run fails otherwise). qor_numpy / numba runs from "
        f"{min(ratios):.2f} to {max(ratios):.2f}; {sum(met)} of {len(rows)} shapes are within {target}.",
    ]
    block = matrix_block(text)
    if block:
        points, routes, ratio = block
        names = {"qn sandwich": "`PGA.apply(m, x)` (the exact sandwich)", "qn matrix": '`PGA.apply(m, x, via="matrix")`',
                 "quaternion": "numpy-quaternion `rotate_vectors(q, x) + t`"}
        exponent = len(str(points)) - 1
        size = f"10{str(exponent).translate(_SUPERSCRIPT)}" if points == 10**exponent else f"{points:,}"
        summary += ["", f"One unit motor on {size} points (`bench/motor_matrix.py`'s measurement, best of its rounds):", "",
                    "| route | ms | ns per point |", "| --- | --- | --- |"]
        summary += [f"| {names.get(name, name)} | {ms:.2f} | {ns:.2f} |" for name, (ms, ns) in routes.items()]
        m = re.match(r"quaternion / qn matrix ([0-9.]+) \(target ([0-9.]+): (met|not met)\)", ratio)
        if m:
            verdict = "met" if m.group(3) == "met" else "**not met**"
            summary += ["", f'numpy-quaternion / `via="matrix"`: {m.group(1)} (target ≥ {m.group(2)}: {verdict}).']
    return "\n".join([provenance(text, path), "", *out, *summary])


def _details(text):
    """Per task of bench/ga.py's run, its contestants' times in ms (None: failed or differs)."""
    out, task = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" ") and not line.startswith(("==", "(", "CPU", "cores", "pool", "Python", "NumPy", "date")):
            task = line.strip()
            out[task] = {}
        elif task and line.startswith("  "):
            m = re.fullmatch(r"  (\S.*?)\s+([0-9.]+) ms(?:\s+ratio\s+[0-9.]+)?", line)
            if m:
                out[task][m.group(1)] = float(m.group(2))
        elif not line:
            task = None
    return out


def _peer_cell(ratio, time, recipe=""):
    if ratio in ("", "-"):
        return {"failed": "fails", "differs": "differs"}.get(time, "")
    value = ratio.rstrip("x")
    cell = f"{value}×" if float(value) >= 1 else f"**{value}×**"
    return f"{cell} ({recipe})" if recipe else cell


def ga_table(text, path=chart.GA_RUN):
    """bench/ga.py's two sections as one markdown table, peer time / qor_numpy time per peer."""
    details = _details(text)
    out = [
        "| workload | qor_numpy | kingdon / qor_numpy | clifford / qor_numpy | NumPy / qor_numpy | numpy-quaternion / qor_numpy |",
        "| --- | --- | --- | --- | --- | --- |",
    ]
    for number in GA_SECTIONS:
        header, rows = _table(number, text)
        col = {name: i for i, name in enumerate(header)}
        for row in rows:
            c = lambda name: row[col[name]] if name in col else ""  # noqa: E731
            task = details.get(c("workload"), {})
            numpy = {n[6:]: t for n, t in task.items() if n.startswith("numpy ")}
            recipe = min(numpy, key=numpy.get) if numpy else ""
            quaternion = next((n for n in task if n.startswith("numpy-quaternion")), "")
            q_recipe = quaternion[len("numpy-quaternion") :].strip().strip("()")
            cells = [
                pretty(c("workload")),
                short_time(c("qor_numpy")),
                _peer_cell(c("kingdon/mod"), c("kingdon")),
                _peer_cell(c("clifford/mod"), c("clifford")),
                _peer_cell(c("numpy/mod"), c("numpy"), recipe),
                _peer_cell(c("numpy-quaternion/mod"), c("numpy-quaternion"), q_recipe),
            ]
            out.append("| " + " | ".join(cells) + " |")
    return "\n".join([provenance(text, path), "", *out])


def rewrite(page_text, name, body):
    """The page with the text between name's markers replaced by body."""
    begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
    if page_text.count(begin) != 1 or page_text.count(end) != 1:
        raise ValueError(f"the page needs one {begin} and one {end}")
    head, rest = page_text.split(begin)
    _, tail = rest.split(end)
    return f"{head}{begin}\n{body}\n{end}{tail}"


def rewrite_page(page=PAGE, compact_run=chart.COMPACT_RUN, ga_run=chart.GA_RUN):
    text = page.read_text(encoding="utf-8")
    text = rewrite(text, "compact-table", compact_table(compact_run.read_text(encoding="utf-8"), compact_run))
    text = rewrite(text, "ga-table", ga_table(ga_run.read_text(encoding="utf-8"), ga_run))
    page.write_text(text, encoding="utf-8")
    print(f"rewrote the tables of {page}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpu", type=int, help="the CPU to pin the runs to (default: the idlest)")
    parser.add_argument("--docs-only", action="store_true", help="rewrite the docs' tables from the recorded files only")
    args = parser.parse_args(argv)
    if args.docs_only:
        rewrite_page()
        return 0
    cpu = idlest_cpu() if args.cpu is None else args.cpu
    ok = record("compact.py", [], chart.COMPACT_RUN, cpu)
    ok = record("ga.py", ["--summary"], chart.GA_RUN, cpu) and ok
    # The tables quote whatever is recorded, a failed run's older file included.
    rewrite_page()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
