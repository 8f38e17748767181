"""Benchmarks of qor_spectral_core against pure Python, NumPy, the clifford
package and the floor (CPython's own C code doing the same object work).

    python bench/run.py            # full run, a few minutes
    python bench/run.py --quick    # small sizes, few repeats
    python bench/run.py --list     # workload ids
    python bench/run.py --only 'clifford/Cl(8)/*' --section 4
    python bench/run.py roofline   # each kernel against the machine's bounds

Prints a table of medians and ratios per section, then writes
bench/results.json and (with matplotlib) bench/results.png. The module's
one-thread numbers come from a subprocess started with QOR_NUM_THREADS=1,
since the pool's size is fixed by the first batch call of a process.

This is a measurement, not a test: it exits 0 when targets are missed and
says so in the table. It exits 1 only if a peer's numbers disagree with the
module's (those timings would compare different work).
"""

from __future__ import annotations

import argparse
import fnmatch
import hashlib
import json
import math
import os
import platform
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path

THREADS_VARIABLE = "QOR_NUM_THREADS"
BENCH_DIR = Path(__file__).resolve().parent


def _parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--quick", action="store_true", help="small sizes and few repeats")
    p.add_argument(
        "--tiny",
        action="store_true",
        help="every size cut to a few elements and one short sample: every section runs "
        "in seconds, to check the bench itself (its timings mean nothing)",
    )
    p.add_argument(
        "--only",
        action="append",
        default=[],
        metavar="GLOB",
        help="run workloads whose id matches (repeatable; see --list)",
    )
    p.add_argument(
        "--section",
        action="append",
        type=int,
        default=[],
        metavar="N",
        help="run the workloads of section N (repeatable)",
    )
    p.add_argument("--list", action="store_true", help="print the workload ids and exit")
    p.add_argument(
        "--threads",
        type=int,
        metavar="T",
        help=f"pool size for the all-threads runs (default: the pool's own, "
        f"ignoring {THREADS_VARIABLE})",
    )
    p.add_argument(
        "--no-one-thread", action="store_true", help="skip the QOR_NUM_THREADS=1 subprocess"
    )
    p.add_argument("--repeats", type=int, help="samples per measurement, at most")
    p.add_argument("--budget", type=float, help="seconds one measurement may take, roughly")
    p.add_argument(
        "--out-dir",
        type=Path,
        default=BENCH_DIR,
        help="where results.json and results.png go (default: bench/)",
    )
    p.add_argument("--no-plot", action="store_true", help="do not write results.png")
    p.add_argument("--child", type=Path, help=argparse.SUPPRESS)
    p.add_argument("--ids", type=Path, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    # The workloads' size level: False (full), True (quick) or "tiny".
    args.size = "tiny" if args.tiny else args.quick
    return args


# `run.py roofline [OPTIONS]` is bench/roofline.py with its own options.
if sys.argv[1:2] == ["roofline"]:
    os.execv(sys.executable, [sys.executable, str(BENCH_DIR / "roofline.py"), *sys.argv[2:]])

# The pool's thread count is read once, at the first batch call; set it
# before anything can make one.
_ARGS = _parse_args(sys.argv[1:])
_INHERITED_THREADS = os.environ.pop(THREADS_VARIABLE, None) if _ARGS.child is None else None
if _ARGS.threads is not None:
    os.environ[THREADS_VARIABLE] = str(_ARGS.threads)
# The peers run on one thread: NumPy's matrix products (np.tensordot) too,
# so that one-thread targets compare one thread with one thread.
for _blas_variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_blas_variable, "1")

try:
    import numpy as np
except ImportError:
    sys.exit(f"bench: NumPy is required ({sys.executable} -m pip install --group bench)")

import array_workloads  # noqa: E402
import chart  # noqa: E402
import floor  # noqa: E402
import peers  # noqa: E402
import qor_spectral_core  # noqa: E402
import scaling  # noqa: E402
import small  # noqa: E402
import timing  # noqa: E402
import workloads as wl  # noqa: E402


# Every section's title, the list API's and the ufunc module's.
SECTIONS = {**wl.SECTIONS, **array_workloads.SECTIONS}


def all_workloads(quick: bool) -> list[wl.Workload]:
    """The list API's workloads, then the ufunc module's (none when it is not
    importable)."""
    return wl.all_workloads(quick) + array_workloads.workloads(quick)


def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


# --- Machine -----------------------------------------------------------------


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _cpu_quota() -> float | None:
    """CPUs allowed by a cgroup quota (v2, then v1), if any."""
    try:
        words = Path("/sys/fs/cgroup/cpu.max").read_text().split()
        if len(words) == 2 and words[0] != "max":
            return int(words[0]) / int(words[1])
    except (OSError, ValueError):
        pass
    try:
        quota = int(Path("/sys/fs/cgroup/cpu/cpu.cfs_quota_us").read_text())
        period = int(Path("/sys/fs/cgroup/cpu/cpu.cfs_period_us").read_text())
        if quota > 0 and period > 0:
            return quota / period
    except (OSError, ValueError):
        pass
    return None


def _version(dist: str) -> str | None:
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return None


def machine_info() -> dict:
    affinity = len(os.sched_getaffinity(0))
    quota = _cpu_quota()
    default_threads = affinity if quota is None else min(affinity, max(1, math.ceil(quota)))
    threads = int(os.environ.get(THREADS_VARIABLE) or 0) or default_threads
    return {
        "cpu": _cpu_model(),
        "cpu_count": os.cpu_count(),
        "affinity_cpus": affinity,
        "cpu_quota": quota,
        "pool_threads": threads,
        "pool_threads_inherited_setting": _INHERITED_THREADS,
        "python": platform.python_version(),
        "python_implementation": platform.python_implementation(),
        "numpy": np.__version__,
        "clifford": _version("clifford"),
        "numba": _version("numba"),
        "matplotlib": _version("matplotlib"),
        "qor_numpy": getattr(array_workloads.qn, "__version__", None),
        "blas_threads": os.environ.get("OPENBLAS_NUM_THREADS"),
        "module": getattr(qor_spectral_core, "__file__", None),
    }


def print_machine(info: dict) -> None:
    quota = "none" if info["cpu_quota"] is None else f"{info['cpu_quota']:g} CPUs"
    print(f"CPU:     {info['cpu']}")
    print(
        f"cores:   {info['cpu_count']} online, {info['affinity_cpus']} in this process's "
        f"affinity set, cgroup quota {quota}"
    )
    print(f"pool:    all threads = T = {info['pool_threads']}; one thread = {THREADS_VARIABLE}=1")
    if info["pool_threads_inherited_setting"] is not None:
        print(
            f"         ({THREADS_VARIABLE}={info['pool_threads_inherited_setting']} from the "
            "environment was ignored; use --threads)"
        )
    print(f"Python:  {info['python_implementation']} {info['python']}")
    others = ", ".join(
        f"{name} {info[name] or 'not installed'}" for name in ("clifford", "numba", "matplotlib")
    )
    print(f"NumPy:   {info['numpy']}   ({others})")
    print()


# --- Results -----------------------------------------------------------------


def _shape(result) -> list:
    """Lengths of a result's levels, enough to tell two layouts apart."""
    if isinstance(result, np.ndarray):
        return list(result.shape)
    if result and isinstance(result[0], (list, tuple)):
        return [len(result), [len(x) for x in result]]
    return [len(result)]


def digest(result) -> str:
    h = hashlib.sha256(json.dumps(_shape(result)).encode())
    if isinstance(result, np.ndarray):
        h.update(np.ascontiguousarray(result, dtype=np.float64).tobytes())
    else:
        h.update(floor.flat_doubles(result).tobytes())
    return h.hexdigest()


def compare(result, other, level: str) -> str:
    """'exact' (same shape and bits), 'close' (allclose) or 'DIFFERS'; a
    'reference' peer does other work and is not compared."""
    if level == "reference":
        return "reference"
    if isinstance(result, np.ndarray) or isinstance(other, np.ndarray):
        a = np.ascontiguousarray(result, dtype=np.float64)
        b = np.ascontiguousarray(other, dtype=np.float64)
        if a.shape != b.shape:
            return "DIFFERS"
        if a.tobytes() == b.tobytes():
            return "exact"
        if level == "exact":
            return "DIFFERS"
        return "close" if np.allclose(a, b, rtol=1e-9, atol=1e-12, equal_nan=True) else "DIFFERS"
    if _shape(result) != _shape(other):
        return "DIFFERS"
    if floor.flat_doubles(result).tobytes() == floor.flat_doubles(other).tobytes():
        return "exact"
    if level == "exact":
        return "DIFFERS"
    a = np.asarray(result, dtype=float)
    b = np.asarray(other, dtype=float)
    return "close" if np.allclose(a, b, rtol=1e-9, atol=1e-12, equal_nan=True) else "DIFFERS"


# --- Measuring -----------------------------------------------------------------


def measure_module_only(w: wl.Workload, settings: timing.Settings) -> dict:
    case = w.build(False)
    _, result = timing.timed_call(case.module)
    out = {"digest": digest(result)}
    del result
    out["timing"] = timing.measure(case.module, settings).as_dict()
    return out


def measure_full(w: wl.Workload, settings: timing.Settings) -> dict:
    case = w.build(True)
    _, result = timing.timed_call(case.module)
    out: dict = {"digest": digest(result), "checks": {}, "timings": {}}
    first_runs = {}
    for name, peer in case.peers.items():
        seconds, other = timing.timed_call(peer.run)
        if peer.view is not None:
            other = peer.view(other)
        out["checks"][name] = compare(result, other, peer.check)
        first_runs[name] = seconds
        del other
    floor_run = case.floor(result) if case.floor else None
    del result
    out["timings"][wl.MODULE] = timing.measure(case.module, settings).as_dict()
    for name, peer in case.peers.items():
        out["timings"][name] = timing.measure(peer.run, settings, first_runs[name]).as_dict()
    if floor_run is not None:
        out["timings"][wl.FLOOR] = timing.measure(floor_run, settings).as_dict()
    return out


def run_child(ids_file: Path, out_file: Path, args: argparse.Namespace) -> None:
    """The one-thread pass: module timings only."""
    settings = _settings(args)
    ids = json.loads(ids_file.read_text())
    by_id = {w.id: w for w in all_workloads(args.size)}
    results = {}
    for i, wid in enumerate(ids, 1):
        start = time.perf_counter()
        w = by_id[wid]
        if w.section == 3:
            results[wid] = small.run(settings, args.size)
        else:
            results[wid] = measure_module_only(w, settings)
        progress(f"  [1 thread {i:2}/{len(ids)}] {wid}  ({time.perf_counter() - start:.1f} s)")
    out_file.write_text(json.dumps(results))


def one_thread_pass(ids: list[str], args: argparse.Namespace) -> dict:
    with tempfile.TemporaryDirectory(prefix="qor-bench-") as tmp:
        ids_file = Path(tmp) / "ids.json"
        out_file = Path(tmp) / "out.json"
        ids_file.write_text(json.dumps(ids))
        cmd = [sys.executable, str(Path(__file__).resolve()), "--child", str(out_file)]
        cmd += ["--ids", str(ids_file)]
        if args.quick:
            cmd.append("--quick")
        if args.tiny:
            cmd.append("--tiny")
        if args.repeats is not None:
            cmd += ["--repeats", str(args.repeats)]
        if args.budget is not None:
            cmd += ["--budget", str(args.budget)]
        env = dict(os.environ, **{THREADS_VARIABLE: "1"})
        subprocess.run(cmd, env=env, check=True)
        return json.loads(out_file.read_text())


def _settings(args: argparse.Namespace) -> timing.Settings:
    base = timing.QUICK if args.quick else timing.DEFAULT
    if args.tiny:
        base = timing.Settings(repeats=1, budget=0.01, min_sample=0.001)
    return timing.Settings(
        repeats=args.repeats or base.repeats,
        budget=args.budget or base.budget,
        min_sample=base.min_sample,
    )


# --- Ratios and targets --------------------------------------------------------


def _median(timings: dict, key: str) -> float | None:
    t = timings.get(key)
    return t["median"] if t else None


def _ratio(num: float | None, den: float | None) -> float | None:
    if num is None or den is None or den <= 0:
        return None
    return num / den


def evaluate(w: wl.Workload, entry: dict) -> None:
    """Adds ratios and target outcomes to a workload's entry."""
    t = entry["timings"]
    mod, mod1 = _median(t, wl.MODULE), _median(t, wl.MODULE_1T)
    entry["ratios"] = {
        "speedup_1_to_all": _ratio(mod1, mod),
        "peer_over_module": {
            name: {"all": _ratio(_median(t, name), mod), "one": _ratio(_median(t, name), mod1)}
            for name in t
            if name not in (wl.MODULE, wl.MODULE_1T, wl.FLOOR)
        },
        "module_over_floor": {
            "all": _ratio(mod, _median(t, wl.FLOOR)),
            "one": _ratio(mod1, _median(t, wl.FLOOR)),
        },
    }
    outcomes = []
    for target in w.targets:
        ratio = _ratio(_median(t, target.num), _median(t, target.den))
        unverified = [
            k for k in (target.num, target.den) if entry.get("checks", {}).get(k) == "DIFFERS"
        ]
        if ratio is None:
            status = "n/a"
        elif unverified:
            status = "unverified"
        else:
            status = "met" if target.met(ratio) else "MISSED"
        outcomes.append(
            {
                "text": target.text,
                "ratio": ratio,
                "op": target.op,
                "bound": target.bound,
                "status": status,
            }
        )
    entry["targets"] = outcomes


# --- Printing ------------------------------------------------------------------


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            value = seconds / scale
            digits = 0 if value >= 100 else 1 if value >= 10 else 2
            return f"{value:.{digits}f} {unit}"
    raise AssertionError("unreachable")


def fmt_ratio(r: float | None) -> str:
    if r is None:
        return "-"
    digits = 0 if r >= 100 else 1 if r >= 10 else 2
    return f"{r:.{digits}f}x"


def fmt_pair(a: float | None, b: float | None) -> str:
    return f"{fmt_ratio(a)} / {fmt_ratio(b)}"


def print_table(headers: list[str], rows: list[list[str]], right_from: int = 1) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]

    def line(cells):
        parts = [
            c.ljust(widths[i]) if i < right_from else c.rjust(widths[i])
            for i, c in enumerate(cells)
        ]
        return "  ".join(parts).rstrip()

    print(line(headers))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


def _peer_names(entries: list[dict]) -> list[str]:
    names: list[str] = []
    for e in entries:
        for name in e["timings"]:
            if name not in (wl.MODULE, wl.MODULE_1T, wl.FLOOR) and name not in names:
                names.append(name)
    return names


def _target_cell(entry: dict) -> str:
    outcomes = entry.get("targets", [])
    if not outcomes:
        return ""
    missed = sum(o["status"] == "MISSED" for o in outcomes)
    other = sum(o["status"] in ("n/a", "unverified") for o in outcomes)
    met = len(outcomes) - missed - other
    cell = f"{met}/{len(outcomes)} met"
    if missed:
        cell += f" {missed} MISSED"
    if other:
        cell += f" {other} n/a"
    return cell


def _check_notes(entry: dict) -> list[str]:
    checks = entry.get("checks", {})
    if checks and all(v == "exact" for v in checks.values()):
        notes = ["all exact"]
    else:
        notes = [f"{name} {status}" for name, status in checks.items()]
    if entry.get("threads_agree") is False:
        notes.append("1-thread result DIFFERS")
    single = [k for k, t in entry["timings"].items() if t.get("warmup_only")]
    if single:
        notes.append("one run: " + ", ".join(single))
    return notes


def print_section(section: int, entries: list[dict], threads: int) -> None:
    peer_names = _peer_names(entries)
    has_floor = any(wl.FLOOR in e["timings"] for e in entries)
    headers = ["workload", f"module T={threads}", "module T=1", f"1->{threads}"]
    for name in peer_names:
        headers += [name, f"{name}/mod"]
    if has_floor:
        headers += ["floor", "mod/floor"]
    headers += ["targets", "checks"]
    rows = []
    for e in entries:
        t, r = e["timings"], e["ratios"]
        row = [
            e["label"],
            fmt_time(_median(t, wl.MODULE)),
            fmt_time(_median(t, wl.MODULE_1T)),
            fmt_ratio(r["speedup_1_to_all"]),
        ]
        for name in peer_names:
            pr = r["peer_over_module"].get(name)
            row += [fmt_time(_median(t, name)), fmt_pair(pr["all"], pr["one"]) if pr else "-"]
        if has_floor:
            fr = r["module_over_floor"]
            row += [fmt_time(_median(t, wl.FLOOR)), fmt_pair(fr["all"], fr["one"])]
        row += [_target_cell(e), "; ".join(_check_notes(e))]
        rows.append(row)
    print_table(headers, rows)


def print_targets(entries: list[dict]) -> None:
    """Every target not met, one line each; the met ones as a count."""
    lines, met, unmeasured = [], 0, 0
    for e in entries:
        for o in e.get("targets", []):
            if o["status"] == "met":
                met += 1
            elif o["status"] == "n/a":
                unmeasured += 1
            else:
                ratio = f"{o['ratio']:.3g}"
                lines.append(f"  {o['status']:<10} {e['label']}: {o['text']}, measured {ratio}")
    if lines or met or unmeasured:
        head = f"targets: {met} met"
        if unmeasured:
            head += f", {unmeasured} not measured"
        print(head + (", not met:" if lines else ""))
        if lines:
            print("\n".join(lines))


def print_small(data: dict, threads: int) -> None:
    cols = [("all", f"T={threads}"), ("one", "T=1")]
    present = [(k, h) for k, h in cols if data.get(k)]
    if not present:
        return
    rows = []

    def add(label, fn):
        rows.append([label] + [fn(data[k]) for k, _ in present])

    pairs = small.PAIRS
    add(
        f"tight loop: octonion_mul_n, {pairs} pairs",
        lambda d: fmt_time(d["tight"]["batch"]["median"]),
    )
    add(
        f"tight loop: {pairs} calls of octonion_mul",
        lambda d: fmt_time(d["tight"]["singles"]["median"]),
    )
    add(
        "  singles/batch",
        lambda d: fmt_ratio(d["tight"]["singles"]["median"] / d["tight"]["batch"]["median"]),
    )
    idle = f"after {small.IDLE_SECONDS:g} s idle"
    add(f"{idle}: octonion_mul_n, {pairs} pairs", lambda d: fmt_time(d["idle"]["batch"]["median"]))
    add(
        f"{idle}: {pairs} calls of octonion_mul", lambda d: fmt_time(d["idle"]["singles"]["median"])
    )
    add(
        "  singles/batch",
        lambda d: fmt_ratio(d["idle"]["singles"]["median"] / d["idle"]["batch"]["median"]),
    )
    add(
        "add_n, 2 elements (pool): median / p99",
        lambda d: (
            f"{d['handoff']['add_n_2']['median'] * 1e6:.2f} / "
            f"{d['handoff']['add_n_2']['p99'] * 1e6:.2f} us"
        ),
    )
    add(
        "add_n, 1 element (calling thread): median / p99",
        lambda d: (
            f"{d['handoff']['add_n_1']['median'] * 1e6:.2f} / "
            f"{d['handoff']['add_n_1']['p99'] * 1e6:.2f} us"
        ),
    )

    def handoff(d):
        two, one = d["handoff"]["add_n_2"]["median"], d["handoff"]["add_n_1"]["median"]
        return f"{(two - one) * 1e6:.2f} us"

    add("  hand-off: difference of medians", handoff)
    add("check: batch == singles", lambda d: d["check"])
    print_table(["", *(h for _, h in present)], rows)
    counts = {k: data[k]["idle"]["batch"]["count"] for k, _ in present}
    calls = {k: data[k]["handoff"]["add_n_2"]["count"] for k, _ in present}
    idle_counts = ", ".join(map(str, counts.values()))
    call_counts = ", ".join(f"{c:,}" for c in calls.values())
    print(
        f"(idle: median of {idle_counts} single calls, each after a sleep; "
        f"hand-off: {call_counts} calls each, timed one by one)"
    )


def print_scaling(data: dict) -> None:
    rows = []
    for r in data["rows"]:
        target = "" if r["target"] is None else f">= {r['target']:g}: {r['status']}"
        rows.append(
            [
                r["label"],
                f"{r['cores']} (cpus {_cpu_ranges(r['cpus'])})",
                fmt_time(r["t1"]),
                fmt_time(r["tc"]),
                fmt_ratio(r["speedup"]),
                f"{r['efficiency']:.2f}",
                target,
                "same bits" if r["bits_agree"] else "bits DIFFER",
            ]
        )
    headers = ["workload", "cores", "T=1", "T=cores", "speed-up", "speed-up/cores"]
    print_table([*headers, "target", "check"], rows)
    print("(each setting a subprocess pinned to those cpus with QOR_NUM_THREADS=1 or =cores)")


def _cpu_ranges(cpus: list[int]) -> str:
    parts, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            parts.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(parts)


# --- Chart ---------------------------------------------------------------------


def write_chart(path: Path, report: dict) -> str | None:
    """Bars of peer time / module time (all threads), log scale, one panel
    per section, drawn as bench/chart.py draws a recorded run. Returns why
    not, if no chart was written."""
    panels: list[chart.Panel] = []
    for section, title in SECTIONS.items():
        entries = [e for e in report["workloads"] if e["section"] == section]
        if section == 3:
            bars = {}
            for key, name in (("all", "T=all"), ("one", "T=1")):
                d = report["small"].get(key)
                if d:
                    bars[f"tight, {name}"] = (
                        d["tight"]["singles"]["median"] / d["tight"]["batch"]["median"]
                    )
                    bars[f"idle, {name}"] = (
                        d["idle"]["singles"]["median"] / d["idle"]["batch"]["median"]
                    )
            if bars:
                panels.append((title, list(bars), {"16 singles / one batch": list(bars.values())}))
            continue
        if section == array_workloads.SCALING and report.get("scaling"):
            rows = report["scaling"]["rows"]
            counts = sorted({r["cores"] for r in rows})
            labels = list(dict.fromkeys(r["label"] for r in rows))
            series = {
                f"speed-up / cores, {c} cores": [
                    next(
                        (r["efficiency"] for r in rows if r["label"] == lb and r["cores"] == c),
                        math.nan,
                    )
                    for lb in labels
                ]
                for c in counts
            }
            panels.append((title, labels, series))
            continue
        if not entries:
            continue
        labels = [e["label"] for e in entries]
        series: dict[str, list[float]] = {}
        if section == 4:
            series["T=1 / T=all"] = [e["ratios"]["speedup_1_to_all"] or math.nan for e in entries]
        else:
            for name in _peer_names(entries):
                vals = []
                for e in entries:
                    pr = e["ratios"]["peer_over_module"].get(name)
                    vals.append(pr["all"] if pr and pr["all"] else math.nan)
                series[name] = vals
            floors = [e["ratios"]["module_over_floor"]["all"] for e in entries]
            if any(floors):
                series[wl.FLOOR] = [1.0 / v if v else math.nan for v in floors]
        panels.append((title, labels, series))
    m = report["machine"]
    return chart.draw(path, panels, m["cpu"], m["python"], str(m["pool_threads"]))


# --- Main ----------------------------------------------------------------------


def select(all_w: list[wl.Workload], args: argparse.Namespace) -> list[wl.Workload]:
    chosen = all_w
    if args.section:
        chosen = [w for w in chosen if w.section in args.section]
    if args.only:
        chosen = [w for w in chosen if any(fnmatch.fnmatchcase(w.id, g) for g in args.only)]
    return chosen


def main() -> int:
    args = _ARGS
    if args.child is not None:
        run_child(args.ids, args.child, args)
        return 0
    all_w = all_workloads(args.size)
    if args.list:
        for w in all_w:
            print(f"{w.section}  {w.id}")
        return 0
    chosen = select(all_w, args)
    if not chosen:
        print("bench: no workload matches", file=sys.stderr)
        return 2

    started = time.perf_counter()
    settings = _settings(args)
    info = machine_info()
    print_machine(info)
    if array_workloads.qn is None:
        print("qor_numpy is not importable: its sections are left out\n")
    if any(w.section == 5 for w in chosen):
        why = peers.clifford_available()
        if why:
            print(f"clifford package not available ({why}): its columns stay empty\n")

    one = {}
    if not args.no_one_thread:
        progress(f"one-thread pass ({THREADS_VARIABLE}=1, subprocess): {len(chosen)} workloads")
        # The scaling runs start subprocesses of their own, one per setting.
        ids = [w.id for w in chosen if w.section != array_workloads.SCALING]
        one = one_thread_pass(ids, args)

    report: dict = {
        "machine": info,
        "settings": {**vars(settings), "quick": args.quick, "tiny": args.tiny},
        "workloads": [],
        "small": {},
        "scaling": None,
    }
    progress(f"all-threads pass (T={info['pool_threads']}): {len(chosen)} workloads")
    for i, w in enumerate(chosen, 1):
        start = time.perf_counter()
        if w.section == 3:
            report["small"]["all"] = small.run(settings, args.size)
            report["small"]["one"] = one.get(w.id)
        elif w.section == array_workloads.SCALING:
            report["scaling"] = scaling.run(args.size, progress=progress)
        else:
            entry = {"id": w.id, "section": w.section, "label": w.label}
            entry.update(measure_full(w, settings))
            child = one.get(w.id)
            if child:
                entry["timings"][wl.MODULE_1T] = child["timing"]
                entry["threads_agree"] = child["digest"] == entry["digest"]
            evaluate(w, entry)
            report["workloads"].append(entry)
        progress(
            f"  [all threads {i:2}/{len(chosen)}] {w.id}  ({time.perf_counter() - start:.1f} s)"
        )

    threads = info["pool_threads"]
    print(
        "Times are medians per call. 'x/mod' is that peer's time / the module's time, with the "
        f"module on T={threads} / on 1 thread\n(above 1x the module is ahead). 'mod/floor' is the "
        "module's time / the floor's (T=all / 1 thread). '1->T' is the module's own speed-up.\n"
    )
    for section, title in SECTIONS.items():
        entries = [e for e in report["workloads"] if e["section"] == section]
        if section == 3 and report["small"]:
            print(f"== {section}. {title}")
            print_small(report["small"], threads)
            print()
        if section == array_workloads.SCALING and report["scaling"]:
            print(f"== {section}. {title}")
            print_scaling(report["scaling"])
            print()
        if not entries:
            continue
        extra = f" (cores: {info['affinity_cpus']})" if section == 4 else ""
        print(f"== {section}. {title}{extra}")
        if section == 2:
            print(
                "   (geometric_product_n on arrays against the clifford package: section 5, "
                "dense Cl(3,0,1), Cl(1,3), Cl(4,1))"
            )
        print_section(section, entries, threads)
        print_targets(entries)
        print()

    all_outcomes = [o for e in report["workloads"] for o in e["targets"]]
    if report["scaling"]:
        all_outcomes += [
            {"status": r["status"]} for r in report["scaling"]["rows"] if r["status"] is not None
        ]
        disagree_scaling = [r["label"] for r in report["scaling"]["rows"] if not r["bits_agree"]]
    else:
        disagree_scaling = []
    missed = [o for o in all_outcomes if o["status"] == "MISSED"]
    differs = [
        (e["label"], k)
        for e in report["workloads"]
        for k, v in e.get("checks", {}).items()
        if v == "DIFFERS"
    ]
    disagree = [e["label"] for e in report["workloads"] if e.get("threads_agree") is False]
    disagree += disagree_scaling
    report["elapsed_s"] = time.perf_counter() - started
    met = sum(o["status"] == "met" for o in all_outcomes)
    print(
        f"targets: {met} of {len(all_outcomes)} met, {len(missed)} MISSED, "
        f"{len(all_outcomes) - met - len(missed)} not measured or unverified; "
        f"peers that DIFFER from the module: {len(differs)}; "
        f"1-thread results that differ: {len(disagree)}; elapsed {report['elapsed_s']:.0f} s"
    )

    args.out_dir.mkdir(parents=True, exist_ok=True)
    json_path = args.out_dir / "results.json"
    json_path.write_text(json.dumps(report, indent=1))
    print(f"wrote {json_path}")
    if not args.no_plot:
        why = write_chart(args.out_dir / "results.png", report)
        print(f"chart not written: {why}" if why else f"wrote {args.out_dir / 'results.png'}")
    return 1 if differs or disagree else 0


if __name__ == "__main__":
    sys.exit(main())
