"""Draws the benchmark charts from a recorded run's text summary.

    python bench/chart.py OUT.png                        # the 15-core, GA and compact runs
    python bench/chart.py OUT.png bench/runs/OTHER.txt   # any recorded runs

The summary is what `bench/run.py` prints, or `bench/ga.py --summary` (its
geometric-algebra run) or `bench/compact.py` (the compact products beside
loops of their own terms), kept under bench/runs/. The
sections go into a few charts, each a PNG of its own beside OUT.png, named
OUT-<chart>.png (OUT-lists.png, OUT-clifford.png, ...), sized so that a page
shows them whole at about 960 pixels wide with labels of at least 10 points.
Each section is one panel: bars of peer time / module time with the module
on all threads (log scale, above 1 the module is ahead), the floor as floor
time / module time, the one-thread / all-threads speed-up, the small
batches' singles / batch and the pinned scaling's speed-up / cores. Needs
matplotlib and nothing else; reads no network.
"""

from __future__ import annotations

import argparse
import math
import re
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
DEFAULT_RUN = BENCH_DIR / "runs" / "2026-12-19-epyc-15-cores.txt"
# bench/ga.py's recorded run: the "ga" chart.
GA_RUN = BENCH_DIR / "runs" / "2027-01-04-epyc-ga-1-thread-pinned.txt"
# bench/compact.py's recorded run: the "compact" chart.
COMPACT_RUN = BENCH_DIR / "runs" / "2027-01-04-epyc-compact-1-thread-pinned.txt"

# A panel: its title, the bar labels, and per series one value per label.
Panel = tuple[str, list[str], dict[str, list[float]]]

_SECTION = re.compile(r"^== (\d+)\. (.*?)(?: \(cores: \d+\))?$")
_RATIO = re.compile(r"^([0-9.]+)x(?: / ([0-9.]+)x)?$")


def _columns(dashes: str) -> list[tuple[int, int]]:
    """The spans of a table's columns, from its line of dashes."""
    return [m.span() for m in re.finditer(r"-+", dashes)]


def _cells(line: str, spans: list[tuple[int, int]]) -> list[str]:
    """A row cut at the columns' starts; the last cell runs to the end of the
    line."""
    starts = [start for start, _ in spans] + [len(line)]
    return [line[a:b].strip() for a, b in zip(starts, starts[1:])]


def _first_ratio(cell: str) -> float:
    """The all-threads value of "a / b" ratios ("6.70x / 6.04x"), or NaN."""
    m = _RATIO.match(cell.strip())
    return float(m.group(1)) if m else math.nan


def tables(text: str) -> list[tuple[int, str, list[str], list[list[str]]]]:
    """Every section's table: (number, title, header cells, row cells)."""
    out = []
    lines = text.splitlines()
    section = None
    i = 0
    while i < len(lines):
        m = _SECTION.match(lines[i])
        if m:
            section = (int(m.group(1)), m.group(2))
        elif section and i + 1 < len(lines) and re.fullmatch(r"[- ]*-[- ]*", lines[i + 1]):
            spans = _columns(lines[i + 1])
            header = _cells(lines[i], spans)
            rows = []
            i += 2
            while i < len(lines) and lines[i].strip() and not lines[i].startswith(("targets:", "(")):
                rows.append(_cells(lines[i], spans))
                i += 1
            out.append((section[0], section[1], header, rows))
            section = None
            continue
        i += 1
    return out


def panels(text: str) -> list[Panel]:
    """The panels, one per section of a run's text summary."""
    return [panel for _, panel in numbered_panels(text)]


def numbered_panels(text: str) -> list[tuple[int, Panel]]:
    """(section number, panel) for each section of a run's text summary."""
    out: list[tuple[int, Panel]] = []
    for number, title, header, rows in tables(text):
        if number == 3:
            # Rows "singles/batch" follow their two timings; columns T=all, T=1.
            bars = {}
            for k, row in enumerate(rows):
                if row[0] == "singles/batch":
                    kind = "tight" if "tight" in rows[k - 1][0] else "idle"
                    for name, cell in zip(header[1:], row[1:]):
                        bars[f"{kind}, {name}"] = _first_ratio(cell)
            if bars:
                out.append((number, (title, list(bars), {"16 singles / one batch": list(bars.values())})))
            continue
        labels = [row[0] for row in rows]
        series: dict[str, list[float]] = {}
        if "speed-up/cores" in header:
            col = header.index("speed-up/cores")
            cores = header.index("cores")
            names = list(dict.fromkeys(row[0] for row in rows))
            counts = list(dict.fromkeys(row[cores].split()[0] for row in rows))
            for c in counts:
                series[f"speed-up / cores, {c} cores"] = [
                    next(
                        (float(r[col]) for r in rows if r[0] == n and r[cores].split()[0] == c),
                        math.nan,
                    )
                    for n in names
                ]
            out.append((number, (title, names, series)))
            continue
        if number == 4:
            col = next(i for i, h in enumerate(header) if h.startswith("1->"))
            series["T=1 / T=all"] = [_first_ratio(row[col]) for row in rows]
        else:
            for col, name in enumerate(header):
                if name.endswith("/mod"):
                    series[name.removesuffix("/mod")] = [_first_ratio(r[col]) for r in rows]
            if "mod/floor" in header:
                col = header.index("mod/floor")
                series["floor"] = [1.0 / v if v else math.nan for v in (_first_ratio(r[col]) for r in rows)]
        if series:
            out.append((number, (title, labels, series)))
    return out


# The charts: (name, title, the sections it shows, in this order). A section
# no chart names gets a chart of its own, "section-N".
CHARTS = [
    ("lists", "The list API: Python lists and NumPy arrays in", (1, 2)),
    ("clifford", "The list API: geometric_product_n against clifford and NumPy", (5,)),
    ("flow", "The list API: spectral flow, scaling, small batches", (6, 4, 3)),
    ("qor_numpy", "qor_numpy against NumPy recipes and clifford", (7, 8, 9, 11)),
    ("pinned", "qor_numpy: speed-up on pinned cores", (10,)),
    # bench/ga.py's run (a file of its own: python bench/chart.py OUT.png RUN.txt).
    ("ga", "qor_numpy's compact geometric algebra against kingdon, clifford and NumPy", (12, 13)),
    # bench/compact.py's run: each compact product beside a loop of its own terms.
    ("compact", "qor_numpy's compact products beside compiled loops of their own terms", (14,)),
]


def charts(text: str) -> list[tuple[str, str, list[Panel]]]:
    """(name, title, panels) of each chart of a run; charts with no panel in
    this run are left out."""
    found = dict(numbered_panels(text))
    out = []
    for name, title, sections in CHARTS:
        chosen = [found.pop(n) for n in sections if n in found]
        if chosen:
            out.append((name, title, chosen))
    for number, panel in sorted(found.items()):
        out.append((f"section-{number}", panel[0], [panel]))
    return out


def chart_path(out: Path, name: str) -> Path:
    """Where chart `name` of OUT.png goes: OUT-name.png beside it."""
    return out.with_name(f"{out.stem}-{name}{out.suffix or '.png'}")


def machine(text: str) -> tuple[str, str, str]:
    """The CPU, the Python version and the all-threads pool size of a run."""

    def field(pattern: str) -> str:
        m = re.search(pattern, text, re.MULTILINE)
        return m.group(1) if m else "?"

    return field(r"^CPU:\s+(.*)$"), field(r"^Python:\s+\S+ (\S+)"), field(r"^pool:.*T = (\d+)")


def _measure(series: dict[str, list[float]], threads: str) -> str:
    """What a panel's bars measure, for its x axis."""
    names = list(series)
    if names == ["T=1 / T=all"]:
        return f"module time on 1 thread / on T={threads} (the module's speed-up)"
    if names == ["16 singles / one batch"]:
        return "time of 16 single calls / one call of 16 (right of 1: the batch is ahead)"
    if all(name.startswith("speed-up / cores") for name in names):
        return "speed-up / cores (1: every core adds its share)"
    return f"peer time / module time, module on T={threads} (right of 1: the module is ahead)"


# Sizes: the figure is WIDTH inches at DPI, so 960 pixels wide; no text is
# smaller than SMALLEST points, 10 points being 13.9 pixels of the image. The
# PNG records that size in pixels (its "smallest-text-px" text chunk), so a
# page that shows it can tell how large its labels appear.
WIDTH, DPI, SMALLEST = 9.6, 100, 10.0


def draw(path: Path, title: str, chart: list[Panel], cpu: str, python: str, threads: str) -> str | None:
    """Horizontal bars, log scale, one panel per section, into one PNG.
    Returns why not, if no chart was written."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter
    except ImportError:
        return "matplotlib is not installed"
    if not chart:
        return "nothing to plot"
    # Each bar a third of an inch at most apart, each panel room for its
    # title, ticks and axis label.
    heights = [0.28 * len(labels) * max(1, len(series)) ** 0.6 + 1.3 for _, labels, series in chart]
    fig, axes = plt.subplots(
        len(chart),
        1,
        figsize=(WIDTH, sum(heights) + 0.6),
        gridspec_kw={"height_ratios": heights},
        squeeze=False,
        layout="constrained",
    )
    text = SMALLEST
    for ax, (panel_title, labels, series) in zip(axes[:, 0], chart):
        y = list(range(len(labels)))
        width = 0.8 / max(1, len(series))
        for i, (name, vals) in enumerate(series.items()):
            offset = (i - (len(series) - 1) / 2) * width
            ax.barh([p + offset for p in y], vals, height=width, label=name)
        ax.set_yticks(y, labels, fontsize=text)
        ax.invert_yaxis()
        ax.set_xscale("log")
        values = [v for vals in series.values() for v in vals if v > 0 and math.isfinite(v)] + [1.0]
        low, high = min(values) / 1.25, max(values) * 1.25
        ax.set_xlim(low, high)
        # Labelled ticks as dense as the range allows, none at the minor
        # ticks: matplotlib would label every minor tick of a narrow range,
        # and they would overlap.
        decades = math.log10(high / low)
        subs = (1.0, 2.0, 3.0, 5.0, 7.0) if decades < 1.2 else (1.0, 2.0, 5.0) if decades < 3 else (1.0,)
        ax.xaxis.set_major_locator(LogLocator(base=10, subs=subs))
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}×"))
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_title(panel_title, fontsize=text + 1, loc="left")
        ax.tick_params(axis="x", labelsize=text)
        ax.legend(fontsize=text, loc="best")
        ax.set_xlabel(_measure(series, threads), fontsize=text)
    fig.suptitle(f"{title}\n{cpu}, Python {python}", fontsize=text + 2)
    path.parent.mkdir(parents=True, exist_ok=True)
    # No timestamps or software versions in the file: the same run draws the
    # same bytes.
    fig.savefig(
        path, dpi=DPI, metadata={"Software": None, "smallest-text-px": f"{SMALLEST * DPI / 72:.2f}"}
    )
    plt.close(fig)
    return None


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument(
        "out", type=Path, metavar="OUT.png", help="names the charts: OUT-<chart>.png, beside it"
    )
    runs = [DEFAULT_RUN, GA_RUN, COMPACT_RUN]
    p.add_argument(
        "run",
        type=Path,
        nargs="*",
        default=runs,
        metavar="RUN.txt",
        help="recorded runs' text summaries, each drawn into its own charts (default: "
        + ", ".join(str(r.relative_to(BENCH_DIR.parent)) for r in runs)
        + ")",
    )
    args = p.parse_args(argv)
    for run in args.run:
        text = run.read_text(encoding="utf-8")
        found = charts(text)
        if not found:
            print(f"chart: not written: nothing to plot in {run}", file=sys.stderr)
            return 1
        for name, title, chosen in found:
            path = chart_path(args.out, name)
            why = draw(path, title, chosen, *machine(text))
            if why:
                print(f"chart: not written: {why}", file=sys.stderr)
                return 1
            print(f"chart: wrote {path} ({len(chosen)} panels from {run})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
