"""The benchmark chart of the site, drawn from the text summaries that
bench/run.py records under bench/runs/: for every workload at its largest
batch, each peer's time over the module's, on all threads and on one."""

import re
from pathlib import Path

RATIO = re.compile(r"^([\d.]+)x / ([\d.]+)x$")
BATCH = re.compile(r"\s*n=[\d,]+.*$")


def tables(text):
    """(section title, [row dicts]) for every table of a summary: a header
    line over a line of dashes, whose runs give the columns' extents."""
    lines = text.splitlines()
    section = ""
    for i, line in enumerate(lines):
        if line.startswith("== "):
            section = line[3:].strip()
        if i == 0 or not re.fullmatch(r"-+( +-+)*", line):
            continue
        spans = [m.span() for m in re.finditer(r"-+", line)]
        # A header is right-aligned over its column, so each cell is read
        # from the end of the previous column to the end of its own.
        bounds = [(0 if k == 0 else spans[k - 1][1], end) for k, (_, end) in enumerate(spans)]
        names = [lines[i - 1][a:b].strip() for a, b in bounds]
        rows = []
        for row in lines[i + 1 :]:
            if not row.strip() or row.startswith(("targets:", "(", " ")):
                break
            rows.append({name: row[a:b].strip() for name, (a, b) in zip(names, bounds)})
        yield section, rows


def ratios(text):
    """[(label, peer, all threads, one thread)] for the largest batch of
    each workload."""
    found = {}
    for section, rows in tables(text):
        number = section.split(".", 1)[0]
        for row in rows:
            workload = row.get("workload", "")
            for column, cell in row.items():
                match = RATIO.match(cell)
                if not column.endswith("/mod") or not match:
                    continue
                peer = column.removesuffix("/mod").strip()
                key = (number, BATCH.sub("", workload), peer)
                # Rows come smallest batch first: the last one wins.
                found[key] = (f"{number}. {workload}", peer, float(match[1]), float(match[2]))
    return list(found.values())


def draw(summaries, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    runs = [(Path(path).stem, ratios(Path(path).read_text())) for path in summaries]
    runs = [(name, rows) for name, rows in runs if rows]
    if not runs:
        raise SystemExit(f"no benchmark tables in {', '.join(map(str, summaries))}")
    heights = [len(rows) for _, rows in runs]
    fig, axes = plt.subplots(
        len(runs), 1, figsize=(6.5, 0.2 * sum(heights) + 1.2 * len(runs)),
        gridspec_kw={"height_ratios": heights}, squeeze=False,
    )
    for ax, (name, rows) in zip(axes[:, 0], runs):
        y = range(len(rows))
        ax.barh([v - 0.2 for v in y], [r[2] for r in rows], height=0.4, label="module on all threads")
        ax.barh([v + 0.2 for v in y], [r[3] for r in rows], height=0.4, label="module on one thread")
        ax.set_yticks(list(y), [f"{label} — {peer}" for label, peer, _, _ in rows], fontsize=6.5)
        ax.margins(y=0.01)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_title(name, fontsize=9)
        ax.tick_params(axis="x", labelsize=7)
    axes[0, 0].legend(fontsize=7, loc="lower right")
    axes[-1, 0].set_xlabel("peer time / module time (log scale; above 1 the module is ahead)", fontsize=8)
    fig.tight_layout()
    fig.savefig(out, dpi=110, bbox_inches="tight")
    plt.close(fig)
