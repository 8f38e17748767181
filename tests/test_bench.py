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
        [sys.executable, str(BENCH / "compact.py"), "--rows", "64", "--rounds", "1", "--matrix-points", "1000"],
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
    assert len(labels) == 11 and "PGA even x even (compose)" in labels
    assert {"PGA sandwich even x points", "PGA.apply, a motor per point", "PGA.apply, one motor"} <= set(labels)
    assert all(v > 0 for v in series["numba"]), done.stdout
    # bench/motor_matrix.py's measurement, in the same run.
    assert "qn matrix" in done.stdout and "1000 points, one thread" in done.stdout


def load_bench(name):
    sys.path.insert(0, str(BENCH))
    try:
        found = importlib.util.spec_from_file_location(f"bench_{name}", BENCH / f"{name}.py")
        module = importlib.util.module_from_spec(found)
        # Its dataclasses look their module up by name.
        sys.modules[found.name] = module
        found.loader.exec_module(module)
    finally:
        sys.path.remove(str(BENCH))
    return module


@pytest.mark.parametrize("title", ["PGA sandwich even x points", "PGA.apply, a motor per point", "PGA.apply, one motor"])
def test_the_fused_loops_give_qor_numpys_bits(q, title):
    """The loops bench/compact.py writes out for the fused sandwich and for
    PGA.apply (embedding, both products, extraction) give qor_numpy's bits,
    zero coordinates included; the same loop without the reverse's signs in
    its second product does not, so the check can fail."""
    np = pytest.importorskip("numpy", reason="the bench needs NumPy")
    pytest.importorskip("qor_numpy")
    numba = pytest.importorskip("numba", reason="the loops of the same terms are compiled with numba")
    compact = load_bench("compact")
    (shape,) = [s for s in compact.shapes() if s.title == title]
    m_size, x_size, out_size = shape.sizes()
    rng = np.random.default_rng(5)
    a = rng.uniform(-2.0, 2.0, (m_size,) if getattr(shape, "one_motor", False) else (37, m_size))
    b = rng.uniform(-2.0, 2.0, (37, x_size))
    b[::3, 0] = 0.0  # a zero coordinate (or coefficient) stays +0.0 through 0 - x
    want = shape.ufunc(a, b)
    terms = shape.terms()
    for from_zero in (True, False):
        got = np.empty((37, out_size))
        compact.compile_source(shape.loop_source(terms, from_zero), "kernel", numba)(a, b, got)
        if from_zero:
            assert got.tobytes() == want.tobytes()
        else:
            np.testing.assert_array_equal(got, want)  # up to the sign of a zero sum
    first, second = terms
    unfolded = (first, [[(abs(f) if f else f, i, j) for f, i, j in row] for row in second])
    wrong = np.empty((37, out_size))
    compact.compile_source(shape.loop_source(unfolded), "kernel", numba)(a, b, wrong)
    assert wrong.tobytes() != want.tobytes()


FAKE_COMPACT = {"rows": 1000, "checks": {"kingdon": "differs"}}


def fake_compact_run(compact):
    """A compact run's text as bench/compact.py prints it: two shapes and the
    matrix comparison."""
    import contextlib
    import io

    reports = [
        {**FAKE_COMPACT, "title": "PGA vectors ^ vectors (outer)", "terms": 12, "checks": {},
         "seconds": {"qor_numpy": 22.12e-6, "numba": 2.675e-6, "numba no +0.0": 2.32e-6, "numpy": 25.01e-6, "kingdon": 7.86e-6}},
        {**FAKE_COMPACT, "title": "PGA.apply, one motor", "terms": 64,
         "seconds": {"qor_numpy": 20.0e-6, "numba": 19.0e-6, "numba no +0.0": 18.0e-6, "numpy": 1234.5e-6}},
    ]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        print(f"{compact.MATRIX_TITLE}")
        print("1000000 points, one thread")
        print("   qn sandwich     25.00 ms    25.00 ns/point")
        print("     qn matrix      4.00 ms     4.00 ns/point")
        print("    quaternion      6.00 ms     6.00 ns/point")
        print("quaternion / qn matrix 1.50 (target 1.2: met), quaternion / qn sandwich 0.24, sandwich / matrix 6.25")
        print()
        print("CPU:     Test CPU")
        print("Python:  CPython 3.12.1")
        print("NumPy:   2.5.5   (numba 0.68.1)")
        print("date:    2027-01-04")
        compact.print_summary(reports)
    return "QOR_NUM_THREADS=1 taskset -c 3 python bench/compact.py\n(load average 1.00 at the start, commit abc1234)\n" + printed.getvalue()


FAKE_GA_DETAILS = """PGA: compose 10^5 motor pairs
  qor_numpy                         4.000 ms
  kingdon                          12.000 ms   ratio   3.000
  numpy even-subalgebra table      20.000 ms   ratio   5.000
  numpy slow table                 40.000 ms   ratio  10.000
  numpy-quaternion (dual)           1.000 ms   ratio   0.250

CGA: reflect 10^5 points in a sphere
  qor_numpy                         2.000 ms
  numpy inversion                   1.000 ms   ratio   0.500
  kingdon                      failed: ValueError: no

"""


def test_record_ga_rewrites_the_docs_tables_from_the_run_files(tmp_path):
    """The record step's tables come from the run files' text: a fake compact
    and a fake GA run give exactly these tables, written between the page's
    markers and nowhere else, and a page without its markers is refused."""
    pytest.importorskip("numpy", reason="the bench needs NumPy")
    pytest.importorskip("qor_numpy")
    import contextlib
    import io

    compact, ga, record = load_bench("compact"), load_ga(), load_bench("record_ga")
    compact_run = tmp_path / "compact.txt"
    compact_run.write_text(fake_compact_run(compact))
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        ga.print_summary([
            (ga.PRODUCTS, "PGA: compose 10^5 motor pairs", 4e-3,
             {"kingdon": 12e-3, "numpy even-subalgebra table": 20e-3, "numpy slow table": 40e-3, "numpy-quaternion (dual)": 1e-3}),
            (ga.TASKS_SECTION, "CGA: reflect 10^5 points in a sphere", 2e-3, {"numpy inversion": 1e-3, "kingdon": None}),
        ])
    ga_run = tmp_path / "ga.txt"
    ga_run.write_text("python bench/ga.py --summary\n(load average 2.00 at the start, commit abc1234)\n" + FAKE_GA_DETAILS
                      + "CPU:     Test CPU\nPython:  CPython 3.12.1\nNumPy:   2.5.5\ndate:    2027-01-04\n" + printed.getvalue())
    page = tmp_path / "benchmarks.md"
    before = "# Benchmarks\n\nprose stays\n\n<!-- ga-table:begin -->\nold\n<!-- ga-table:end -->\n\nmore prose\n\n"
    page.write_text(before + "<!-- compact-table:begin -->\n| old |\n<!-- compact-table:end -->\n\nend\n")
    with contextlib.redirect_stdout(io.StringIO()):
        record.rewrite_page(page, compact_run, ga_run)
    want_compact = """<!-- compact-table:begin -->
Recorded in `bench/runs/compact.txt` by `QOR_NUM_THREADS=1 taskset -c 3 python bench/compact.py` (load average 1.00 at the start, commit abc1234); Test CPU, CPython 3.12.1, NumPy 2.5.5 (numba 0.68.1); 2027-01-04.

| shape | terms | qor_numpy | numba | qor_numpy / numba | ≤ 1.25 | numba, no +0.0 | NumPy columns | kingdon |
| --- | --- | --- | --- | --- | --- | --- | --- | --- |
| PGA vectors ∧ vectors (outer) | 12 | 22.1 ns | 2.67 ns | 8.27 | **not met** | 2.32 ns | 25.0 ns | 7.86 ns |
| PGA.apply, one motor | 64 | 20.0 ns | 19.0 ns | 1.05 | met | 18.0 ns | 1,234 ns | differs |

Every numba loop gave qor_numpy's bits (the run fails otherwise). qor_numpy / numba runs from 1.05 to 8.27; 1 of 2 shapes are within 1.25.

One unit motor on 10⁶ points (`bench/motor_matrix.py`'s measurement, best of its rounds):

| route | ms | ns per point |
| --- | --- | --- |
| `PGA.apply(m, x)` (the exact sandwich) | 25.00 | 25.00 |
| `PGA.apply(m, x, via="matrix")` | 4.00 | 4.00 |
| numpy-quaternion `rotate_vectors(q, x) + t` | 6.00 | 6.00 |

numpy-quaternion / `via="matrix"`: 1.50 (target ≥ 1.2: met).
<!-- compact-table:end -->
"""
    want_ga = """<!-- ga-table:begin -->
Recorded in `bench/runs/ga.txt` by `python bench/ga.py --summary` (load average 2.00 at the start, commit abc1234); Test CPU, CPython 3.12.1, NumPy 2.5.5; 2027-01-04.

| workload | qor_numpy | kingdon / qor_numpy | clifford / qor_numpy | NumPy / qor_numpy | numpy-quaternion / qor_numpy |
| --- | --- | --- | --- | --- | --- |
| PGA: compose 10⁵ motor pairs | 4.00 ms | 3.00× |  | 5.00× (even-subalgebra table) | **0.25×** (dual) |
| CGA: reflect 10⁵ points in a sphere | 2.00 ms | fails |  | **0.50×** (inversion) |  |
<!-- ga-table:end -->
"""
    text = page.read_text()
    assert text == before.replace("<!-- ga-table:begin -->\nold\n<!-- ga-table:end -->\n", want_ga) + want_compact + "\nend\n"
    # Again from the same files: the same page.
    with contextlib.redirect_stdout(io.StringIO()):
        record.rewrite_page(page, compact_run, ga_run)
    assert page.read_text() == text
    # A page that lost a marker is refused and left as it was.
    broken = "# Benchmarks\n<!-- compact-table:begin -->\n<!-- compact-table:end -->\n<!-- ga-table:begin -->\n"
    page.write_text(broken)
    with pytest.raises(ValueError, match="ga-table:end"):
        record.rewrite_page(page, compact_run, ga_run)
    assert page.read_text() == broken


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
