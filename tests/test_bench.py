"""The benchmarks still run: bench/run.py through every section at tiny sizes
(peers that are not installed are left out, as the bench itself does), and
bench/chart.py draws the chart from the recorded runs' text summaries."""

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
RUNS = sorted((BENCH / "runs").glob("*.txt"))


def load_chart():
    found = importlib.util.spec_from_file_location("bench_chart", BENCH / "chart.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_every_bench_section_runs_at_tiny_sizes(q, tmp_path):
    pytest.importorskip("numpy", reason="the bench needs NumPy")
    qn = importlib.util.find_spec("qor_numpy")
    done = subprocess.run(
        [sys.executable, str(BENCH / "run.py"), "--tiny", "--no-plot", "--out-dir", str(tmp_path)],
        cwd=ROOT,
        capture_output=True,
        encoding="utf-8",
        timeout=600,
        stdin=subprocess.DEVNULL,
    )
    # Exit 1 would mean a peer or the one-thread pass computed other bits.
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
    printed = {int(line.split(".")[0][3:]) for line in done.stdout.splitlines() if line.startswith("== ")}
    expected = set(range(1, 7)) | (set(range(7, 12)) if qn else set())
    assert printed == expected, done.stdout
    report = json.loads((tmp_path / "results.json").read_text())
    assert report["settings"]["tiny"] is True
    measured = {w["section"] for w in report["workloads"]}
    assert measured == expected - {3, 10}  # the small-batch and scaling sections have tables of their own
    assert report["small"]["all"] and report["small"]["one"]
    if qn:
        assert report["scaling"]["rows"] and all(r["bits_agree"] for r in report["scaling"]["rows"])
    for entry in report["workloads"]:
        assert "DIFFERS" not in entry.get("checks", {}).values(), entry["label"]
        assert entry.get("threads_agree", True), entry["label"]


def test_free_threading_bench_measures_every_thread_count(q):
    # The child half of bench/free_threading.py on this interpreter, a few
    # calls: every thread count measured, every thread's bits the serial run's.
    pytest.importorskip("numpy", reason="the bench needs NumPy")
    done = subprocess.run(
        [sys.executable, "-P", str(BENCH / "free_threading.py"), "--child", "--calls", "20"],
        cwd=ROOT, capture_output=True, encoding="utf-8", timeout=300, stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    assert sorted(report["rates"], key=int) == ["1", "2", "4", "8"]
    assert all(rate > 0 for rate in report["rates"].values())
    assert report["mismatches"] == []


# The side-by-side scripts run and print their ratios (numpy-quaternion's
# column only where it is installed).
@pytest.mark.parametrize(
    ("script", "options", "printed"),
    [
        ("single_call.py", ["--rounds", "1", "--number", "10"], "ratio to np.vecdot"),
        ("motor_matrix.py", ["--points", "1000", "--rounds", "1"], "qn matrix"),
    ],
)
def test_side_by_side_scripts_run(q, script, options, printed):
    pytest.importorskip("numpy", reason="the bench needs NumPy")
    pytest.importorskip("qor_numpy")
    done = subprocess.run(
        [sys.executable, str(BENCH / script), *options],
        cwd=ROOT,
        capture_output=True,
        encoding="utf-8",
        timeout=120,
        stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
    assert printed in done.stdout, done.stdout


def test_compact_bench_checks_the_bits_of_its_loops(q):
    """bench/compact.py at a few rows: every shape's numba loop of the plan's
    own terms gives qor_numpy's bits (else the exit status is 1), and its
    summary is a section the chart reads, a row per shape."""
    pytest.importorskip("numpy", reason="the bench needs NumPy")
    pytest.importorskip("qor_numpy")
    pytest.importorskip("numba", reason="the loops of the same terms are compiled with numba")
    done = subprocess.run(
        [sys.executable, str(BENCH / "compact.py"), "--rows", "64", "--rounds", "1"],
        cwd=ROOT,
        capture_output=True,
        encoding="utf-8",
        timeout=300,
        stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
    assert "OTHER BITS" not in done.stdout and "same bits" in done.stdout, done.stdout
    panels = dict(load_chart().numbered_panels(done.stdout))
    title, labels, series = panels[14]
    assert len(labels) == 8 and "PGA even x even (compose)" in labels
    assert all(v > 0 for v in series["numba"]), done.stdout


def load_ga():
    sys.path.insert(0, str(BENCH))
    try:
        found = importlib.util.spec_from_file_location("bench_ga", BENCH / "ga.py")
        ga = importlib.util.module_from_spec(found)
        found.loader.exec_module(ga)
    finally:
        sys.path.remove(str(BENCH))
    return ga


@pytest.mark.parametrize("task", ["pga_join", "pga_meet", "cga_distance", "cga_reflect", "pga_normalize_invert"])
def test_each_ga_peer_computes_what_qor_numpy_computes(q, task):
    """Each peer's recipe, converted onto qor_numpy's layout, agrees with
    qor_numpy's result (the check bench/ga.py makes before timing it), and
    the check refuses a result that is off by a sign or a factor."""
    pytest.importorskip("numpy", reason="the bench needs NumPy")
    pytest.importorskip("qor_numpy")
    import numpy as np

    ga = load_ga()
    want, runs, checks = getattr(ga, task)(64)
    checked = [name for name in runs if name in checks and name != "qor_numpy"]
    assert checked, runs
    for name in checked:
        result = runs[name]()
        assert ga.agrees(checks[name], result, want), name
        assert not ga.agrees(lambda r: np.negative(checks[name](r)), result, want), name
        assert not ga.agrees(lambda r: 1.000001 * np.asarray(checks[name](r)), result, want), name


@pytest.mark.parametrize("run", RUNS, ids=[r.name for r in RUNS])
def test_chart_panels_are_the_sections_of_a_recorded_run(run):
    chart = load_chart()
    text = run.read_text(encoding="utf-8")
    panels = chart.panels(text)
    titles = [title for title, _, _ in panels]
    sections = [line.split(". ", 1)[1].split(" (cores:")[0] for line in text.splitlines() if line.startswith("== ")]
    assert titles == sections
    for title, labels, series in panels:
        assert labels and series, title
        assert all(len(values) == len(labels) for values in series.values()), title


def test_chart_reads_the_ratios_of_the_all_threads_module():
    """The first row of the 15-core run: python/mod "0.27x / 0.60x", numpy/mod
    "0.54x / 1.19x", mod/floor "3.64x / 1.65x" (the floor bar is its inverse)."""
    chart = load_chart()
    panels = chart.panels((BENCH / "runs" / "2026-12-19-epyc-15-cores.txt").read_text())
    title, labels, series = panels[0]
    assert labels[0] == "add_n n=16"
    assert (series["python"][0], series["numpy"][0]) == (0.27, 0.54)
    assert series["floor"][0] == 1.0 / 3.64
    assert chart.machine((BENCH / "runs" / "2026-12-19-epyc-15-cores.txt").read_text()) == (
        "AMD EPYC",
        "3.12.1",
        "15",
    )


def png_text(data):
    """The tEXt chunks of a PNG, {keyword: text}."""
    found, at = {}, 8
    while at < len(data):
        length = int.from_bytes(data[at : at + 4], "big")
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        if kind == b"tEXt":
            key, _, text = body.partition(b"\0")
            found[key.decode("latin-1")] = text.decode("latin-1")
        at += 12 + length
    return found


def test_chart_command_draws_each_chart_the_same_twice(tmp_path):
    pytest.importorskip("matplotlib")
    chart = load_chart()
    # The default runs: the 15-core run, bench/ga.py's and bench/compact.py's,
    # whose charts the docs show.
    assert chart.GA_RUN.is_file() and chart.COMPACT_RUN.is_file()
    names = []
    for run in (chart.DEFAULT_RUN, chart.GA_RUN, chart.COMPACT_RUN):
        text = run.read_text()
        # Every section in exactly one chart, each chart a PNG of its own.
        shown = [title for _, _, panels in chart.charts(text) for title, _, _ in panels]
        assert sorted(shown) == sorted(title for title, _, _ in chart.panels(text)), run.name
        names += [name for name, _, _ in chart.charts(text)]
    assert "ga" in names and "compact" in names and len(set(names)) == len(names)
    drawn = []
    for stem in ("a", "b"):
        done = subprocess.run(
            [sys.executable, str(BENCH / "chart.py"), str(tmp_path / f"{stem}.png")],
            capture_output=True,
            encoding="utf-8",
            timeout=300,
            stdin=subprocess.DEVNULL,
        )
        assert done.returncode == 0, done.stderr
        assert sorted(p.name for p in tmp_path.glob(f"{stem}-*.png")) == sorted(f"{stem}-{n}.png" for n in names)
        drawn.append([(tmp_path / f"{stem}-{n}.png").read_bytes() for n in names])
    for first, second in zip(*drawn):
        assert first.startswith(b"\x89PNG\r\n\x1a\n")
        assert first == second
        # The size of its smallest text, in the image's pixels, for the
        # docs' browser test: 10 points at the chart's resolution.
        assert float(png_text(first)["smallest-text-px"]) == pytest.approx(chart.SMALLEST * chart.DPI / 72, abs=0.01)


def test_the_ga_summary_is_what_the_chart_reads(q):
    """bench/ga.py --summary's tables, as bench/chart.py reads them: a row per
    task, one series per peer, of several NumPy recipes the fastest, a peer
    that failed no bar."""
    pytest.importorskip("numpy", reason="the bench needs NumPy")
    import contextlib
    import io
    import math

    ga = load_ga()
    results = [
        (ga.PRODUCTS, "Cl(10): vectors", 0.01, {"numpy dot + wedge": 0.05, "kingdon": None, "geometric_product": 0.5}),
        (
            ga.TASKS_SECTION,
            "CGA: reflect",
            0.002,
            {"numpy inversion": 0.004, "numpy GA formula": 0.003, "clifford": 0.2, "kingdon": ga.DIFFERS},
        ),
    ]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        ga.print_summary(results)
    panels = dict(load_chart().numbered_panels(printed.getvalue()))
    assert sorted(panels) == [ga.PRODUCTS, ga.TASKS_SECTION]
    title, labels, series = panels[ga.PRODUCTS]
    assert labels == ["Cl(10): vectors"] and series["numpy"] == [5.0]
    assert math.isnan(series["kingdon"][0]) and "geometric_product" not in series
    title, labels, series = panels[ga.TASKS_SECTION]
    assert (series["numpy"], series["clifford"]) == ([1.5], [100.0])
    # A peer whose result differed has no bar, and says so.
    assert math.isnan(series["kingdon"][0]) and "differs" in printed.getvalue()
    assert "numpy GA formula" in printed.getvalue()


def test_chart_command_prints_its_usage():
    done = subprocess.run(
        [sys.executable, str(BENCH / "chart.py"), "--help"],
        capture_output=True,
        encoding="utf-8",
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0
    assert done.stdout.startswith("usage: chart.py") and "OUT.png" in done.stdout
