"""Draws the benchmark chart from a recorded run's text summary.

    python bench/chart.py OUT.png                        # the 15-core run
    python bench/chart.py OUT.png bench/runs/OTHER.txt   # any recorded run

The summary is what `bench/run.py` prints (kept under bench/runs/); the
chart has one panel per section: bars of peer time / module time with the
module on all threads (log scale, above 1 the module is ahead), the floor as
floor time / module time, the one-thread / all-threads speed-up, the small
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
    """The chart's panels, drawn from a run's text summary."""
    out: list[Panel] = []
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
                out.append((title, list(bars), {"16 singles / one batch": list(bars.values())}))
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
            out.append((title, names, series))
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
            out.append((title, labels, series))
    return out


def machine(text: str) -> tuple[str, str, str]:
    """The CPU, the Python version and the all-threads pool size of a run."""

    def field(pattern: str) -> str:
        m = re.search(pattern, text, re.MULTILINE)
        return m.group(1) if m else "?"

    return field(r"^CPU:\s+(.*)$"), field(r"^Python:\s+\S+ (\S+)"), field(r"^pool:.*T = (\d+)")


def draw(path: Path, chart: list[Panel], cpu: str, python: str, threads: str) -> str | None:
    """Horizontal bars, log scale, one panel each. Returns why not, if no chart
    was written."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib is not installed"
    if not chart:
        return "nothing to plot"
    heights = [
        max(1.5, 0.22 * len(labels) * max(1, len(series)) ** 0.5 + 0.8)
        for _, labels, series in chart
    ]
    fig, axes = plt.subplots(
        len(chart), 1, figsize=(11, sum(heights)), gridspec_kw={"height_ratios": heights}, squeeze=False
    )
    for ax, (title, labels, series) in zip(axes[:, 0], chart):
        y = list(range(len(labels)))
        width = 0.8 / max(1, len(series))
        for i, (name, vals) in enumerate(series.items()):
            offset = (i - (len(series) - 1) / 2) * width
            ax.barh([p + offset for p in y], vals, height=width, label=name)
        ax.set_yticks(y, labels, fontsize=7)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_title(title, fontsize=9)
        ax.tick_params(axis="x", labelsize=7)
        ax.legend(fontsize=7, loc="lower right")
    axes[-1, 0].set_xlabel(
        f"time of peer / time of module on T={threads} threads (right of 1: the module is ahead)",
        fontsize=8,
    )
    fig.suptitle(f"qor_spectral_core on {cpu}, Python {python}", fontsize=9)
    fig.tight_layout(rect=(0, 0, 1, 0.99))
    path.parent.mkdir(parents=True, exist_ok=True)
    # No timestamps or software versions in the file: the same run draws the
    # same bytes.
    fig.savefig(path, dpi=110, metadata={"Software": None})
    plt.close(fig)
    return None


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("out", type=Path, metavar="OUT.png", help="where the chart goes")
    p.add_argument(
        "run",
        type=Path,
        nargs="?",
        default=DEFAULT_RUN,
        metavar="RUN.txt",
        help=f"a recorded run's text summary (default: {DEFAULT_RUN.relative_to(BENCH_DIR.parent)})",
    )
    args = p.parse_args(argv)
    text = args.run.read_text(encoding="utf-8")
    chart = panels(text)
    why = draw(args.out, chart, *machine(text))
    if why:
        print(f"chart: not written: {why}", file=sys.stderr)
        return 1
    print(f"chart: wrote {args.out} ({len(chart)} panels from {args.run})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
