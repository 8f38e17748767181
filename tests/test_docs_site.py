"""The built docs site as a reader's browser shows it: headless Chromium
loads a page, and the page's headings, documented functions and pictures
(decoded, with a size) are read back from the browser itself.

`make docs` builds the site and runs this file with QOR_DOCS_HTML set to the
build; without it, or without a Chromium, the tests skip and say why."""

import html
import importlib
import inspect
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# The page is loaded into a frame of a page of our own (its load handler set
# before the frame starts loading), which reads it through the DOM once every
# picture has loaded or failed, and writes what it found into its own
# document for --dump-dom to print.
PROBE = """<!DOCTYPE html>
<html><body><pre id="report">pending</pre>
<script>
const frame = document.createElement("iframe");
// A reader's window of 1,280 x 900 CSS pixels.
frame.width = 1280;
frame.height = 900;
// Every picture settled: decoded with its size, or failed with none.
const settled = (image) => image.complete
  ? Promise.resolve()
  : new Promise((done) => {{ image.addEventListener("load", done); image.addEventListener("error", done); }});
frame.onload = async () => {{
  const doc = frame.contentDocument;
  const images = [...doc.images];
  images.forEach((image) => {{ image.loading = "eager"; }});
  await Promise.all(images.map(settled));
  // The article's column, and what is laid out wider than it: a table (or
  // the scrolling box the theme puts around it) or a block of code whose
  // lines are cut.
  const column = doc.querySelector("article") || doc.body;
  const box = column.getBoundingClientRect();
  const wide = (element) => ({{
    text: element.textContent.trim().slice(0, 80),
    right: element.getBoundingClientRect().right,
    scroll: element.scrollWidth,
    client: element.clientWidth,
    holderScroll: element.parentElement.scrollWidth,
    holderClient: element.parentElement.clientWidth,
  }});
  document.getElementById("report").textContent = JSON.stringify({{
    title: doc.title,
    headings: [...doc.querySelectorAll("h1, h2, h3")].map((h) => h.textContent.replace(/#$/, "").trim()),
    functions: Object.fromEntries([...doc.querySelectorAll("dt[id]")].map((dt) => [dt.id, dt.textContent.trim()])),
    classes: [...doc.querySelectorAll("dl.class > dt[id], dl.exception > dt[id]")].map((dt) => dt.id),
    images: images.map((image) => ({{
      src: image.getAttribute("src"), width: image.naturalWidth, height: image.naturalHeight,
      shown: image.getBoundingClientRect().width,
      link: image.closest("a") ? image.closest("a").getAttribute("href") : null,
    }})),
    column: {{ left: box.left, right: box.right, width: box.width }},
    tables: [...column.querySelectorAll("table")].map(wide),
    code: [...column.querySelectorAll("pre")].map(wide),
    // Side navigation shown with nothing in it.
    emptyNavigation: [...doc.querySelectorAll("nav.bd-docs-nav")]
      .filter((nav) => nav.offsetParent !== null && nav.querySelectorAll("a").length === 0).length,
  }});
}};
frame.src = "{url}";
document.body.appendChild(frame);
</script></body></html>
"""


@pytest.fixture(scope="module")
def chromium():
    for name in ("chromium", "chromium-browser"):
        if found := shutil.which(name):
            return found
    pytest.skip("no headless Chromium on PATH (Debian: apt-get install chromium); .ci/run installs it")


@pytest.fixture(scope="module")
def site():
    built = os.environ.get("QOR_DOCS_HTML")
    if not built:
        pytest.skip("QOR_DOCS_HTML is not set: `make docs` builds the site and runs these tests on it")
    path = Path(built)
    assert (path / "index.html").is_file(), f"QOR_DOCS_HTML={built} holds no built site"
    return path


def browse(chromium, page, workdir):
    """What the browser shows of the page (a file): title, headings,
    {id: text} of the documented objects, and each image's decoded size."""
    probe = workdir / "probe.html"
    probe.write_text(PROBE.format(url=page.resolve().as_uri()))
    done = subprocess.run(
        [
            chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--allow-file-access-from-files", f"--user-data-dir={workdir / 'profile'}",
            "--virtual-time-budget=20000", "--dump-dom", probe.as_uri(),
        ],
        capture_output=True, text=True, timeout=240,
        # Without the preloads of a sanitizer session, which would load into the browser too.
        env={k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS")},
    )
    match = re.search(r'<pre id="report">(.*?)</pre>', done.stdout, re.S)
    assert match, f"Chromium printed no report (exit {done.returncode}):\n{done.stderr[-2000:]}"
    text = html.unescape(match[1])
    assert text != "pending", f"the page never finished loading:\n{done.stderr[-2000:]}"
    return json.loads(text)


def stub_names(module):
    text = (ROOT / "stubs" / f"{module}-stubs" / "__init__.pyi").read_text()
    return re.findall(r'"(\w+)"', re.search(r"__all__ = \[(.*?)\]", text, re.S)[1])


PAGES = [
    pytest.param(
        "index.html", ["qor_spectral_core"], [], ["escape_time.png"], id="index"
    ),
    pytest.param(
        "reference/qor_spectral_core.html",
        ["qor_spectral_core", "Octonions", "Spectral flow", "Lattice norms", "Geometric product"],
        [f"qor_spectral_core.{name}" for name in stub_names("qor_spectral_core")],
        [],
        id="list-api-reference",
    ),
    pytest.param(
        "reference/qor_numpy.html",
        ["qor_numpy", "Octonions and norms", "Geometric product"],
        [f"qor_numpy.{name}" for name in stub_names("qor_numpy")],
        [],
        id="qor_numpy-reference",
    ),
    pytest.param(
        "guide/list_api.html",
        ["The list API: qor_spectral_core", "Spectral-flow trajectories", "Points moved by a rotor"],
        [],
        ["spectral_flow_batch.png", "rotor.png"],
        id="plots",
    ),
    pytest.param(
        "benchmarks.html",
        ["Benchmarks", "The charts", "Geometric algebra", "Compact products beside a loop of their own terms"],
        [],
        [f"benchmarks-{name}.png" for name in ("lists", "clifford", "flow", "qor_numpy", "pinned", "ga", "compact")],
        id="benchmarks",
    ),
]


@pytest.mark.parametrize(("page", "headings", "functions", "images"), PAGES)
def test_a_page_shows_its_headings_functions_and_pictures(chromium, site, tmp_path, page, headings, functions, images):
    seen = browse(chromium, site / page, tmp_path)
    assert seen["title"], page
    assert set(headings) <= set(seen["headings"]), seen["headings"]
    assert set(functions) <= set(seen["functions"]), sorted(seen["functions"])
    shown = {Path(image["src"]).name: image for image in seen["images"]}
    for name in images:
        assert name in shown, f"{page} shows no {name}: {sorted(shown)}"
        assert shown[name]["width"] > 100 and shown[name]["height"] > 100, shown[name]
    broken = [image["src"] for image in seen["images"] if image["width"] == 0]
    assert broken == [], f"{page}: pictures the browser could not show"


def test_the_list_api_signatures_carry_the_stubs_types(chromium, site, tmp_path):
    functions = browse(chromium, site / "reference" / "qor_spectral_core.html", tmp_path)["functions"]
    signature = functions["qor_spectral_core.spectral_flow_n"]
    assert "SupportsIndex" in signature and "list[tuple[float, float]]" in signature, signature


def test_a_picture_that_is_missing_is_seen_as_missing(chromium, tmp_path):
    page = tmp_path / "page.html"
    (tmp_path / "drawn.svg").write_text('<svg xmlns="http://www.w3.org/2000/svg" width="120" height="110"/>')
    page.write_text('<html><head><title>t</title></head><body><h1>A heading</h1>'
                    '<img src="drawn.svg"><img src="missing.png"></body></html>')
    seen = browse(chromium, page, tmp_path)
    assert seen["headings"] == ["A heading"]
    assert [(i["src"], i["width"], i["height"]) for i in seen["images"]] == [("drawn.svg", 120, 110), ("missing.png", 0, 0)]


# --- Every public method of a documented class is on its page -----------------

REFERENCE = ["reference/qor_spectral_core.html", "reference/qor_numpy.html", "reference/qor_runtime.html"]


def public_members(cls):
    """{name: the class that defines it} for the public methods and
    properties a reader of the class can call, its package's own bases
    included (a base from elsewhere, such as BaseException, is not ours to
    document)."""
    package = cls.__module__.split(".")[0]
    found = {}
    for name in dir(cls):
        if name.startswith("_"):
            continue
        owner = next(k for k in cls.__mro__ if name in vars(k))
        value = vars(owner)[name]
        if owner.__module__.split(".")[0] == package and (inspect.isfunction(value) or isinstance(value, property)):
            found[name] = owner
    return found


@pytest.mark.parametrize("page", REFERENCE)
def test_every_public_method_of_a_documented_class_is_on_its_page_with_its_signature(chromium, site, tmp_path, page):
    seen = browse(chromium, site / page, tmp_path)
    functions = seen["functions"]
    missing, unsigned = [], []
    for class_id in seen["classes"]:
        module_name, _, class_name = class_id.rpartition(".")
        cls = getattr(importlib.import_module(module_name), class_name)
        for name, owner in public_members(cls).items():
            # Inherited from a documented class: documented there; from a
            # base the page does not show (a private mixin): documented on
            # the first class of the page that inherits it.
            home = next(
                (k for k in reversed(cls.__mro__) if issubclass(k, owner) and f"{module_name}.{k.__name__}" in seen["classes"]),
                None,
            )
            where = f"{module_name}.{(home or owner).__name__}.{name}"
            assert home is not None, f"{where}: no class of the page that has it is on the page"
            if where not in functions:
                missing.append(where)
            elif inspect.isfunction(vars(owner)[name]):
                wanted = [p for p in inspect.signature(vars(owner)[name]).parameters if p != "self"]
                text = functions[where]
                if "(" not in text or not all(re.search(rf"\b{p}\b", text) for p in wanted):
                    unsigned.append(f"{where}: {text!r}")
    assert missing == [], f"{page}: public methods missing from the page"
    assert unsigned == [], f"{page}: methods shown without their parameters"


def test_the_geometric_algebra_classes_are_documented(chromium, site, tmp_path):
    seen = browse(chromium, site / "reference" / "qor_numpy.html", tmp_path)
    assert {f"qor_numpy.{name}" for name in ("Algebra", "BladeSet", "PGA", "CGA")} <= set(seen["classes"])
    # The stubs' types reach the methods' signatures.
    assert "BladeSet" in seen["functions"]["qor_numpy.Algebra.geometric"]


# --- Pages read whole in a 1,280 x 900 window --------------------------------


def built_pages(site):
    return sorted(
        p.relative_to(site).as_posix()
        for p in site.rglob("*.html")
        if not p.relative_to(site).parts[0].startswith("_") and p.name not in ("genindex.html", "search.html", "py-modindex.html")
    )


def overflowing(seen):
    """The tables and code blocks wider than the article's column, or cut
    (scrolled sideways) inside it."""
    right = seen["column"]["right"] + 1
    return [
        f"{kind}: {item['text']!r}"
        for kind in ("tables", "code")
        for item in seen[kind]
        if item["right"] > right or item["scroll"] > item["client"] + 1 or item["holderScroll"] > item["holderClient"] + 1
    ]


def test_every_page_reads_whole_no_table_or_example_is_cut(chromium, site, tmp_path):
    problems = {}
    for page in built_pages(site):
        seen = browse(chromium, site / page, tmp_path)
        found = overflowing(seen)
        if seen["emptyNavigation"]:
            found.append("an empty side navigation")
        if found:
            problems[page] = found
    assert problems == {}


def test_a_table_wider_than_its_column_is_seen(chromium, tmp_path):
    page = tmp_path / "page.html"
    page.write_text('<html><head><title>t</title></head><body><article style="width: 300px">'
                    '<div style="overflow-x: auto"><table><tr><td style="white-space: nowrap">' + "wide " * 100 +
                    '</td></tr></table></div><pre style="overflow: auto">short</pre></article></body></html>')
    seen = browse(chromium, page, tmp_path)
    assert seen["column"]["width"] == 300
    assert overflowing(seen) == [f"tables: {('wide ' * 100).strip()[:80]!r}"]


def png_text(path):
    """The tEXt chunks of a PNG file, {keyword: text}."""
    data, found, at = path.read_bytes(), {}, 8
    while at < len(data):
        length = int.from_bytes(data[at : at + 4], "big")
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        if kind == b"tEXt":
            key, _, text = body.partition(b"\0")
            found[key.decode("latin-1")] = text.decode("latin-1")
        at += 12 + length
    return found


def test_the_benchmark_charts_are_legible_and_link_to_their_full_images(chromium, site, tmp_path):
    seen = browse(chromium, site / "benchmarks.html", tmp_path)
    charts = [image for image in seen["images"] if Path(image["src"]).name.startswith("benchmarks-")]
    assert len(charts) >= 3
    for image in charts:
        drawn = (site / image["src"]).resolve()
        # The chart records its smallest text in its own pixels; shown at
        # this width, that is so many CSS pixels.
        smallest = float(png_text(drawn)["smallest-text-px"]) * image["shown"] / image["width"]
        assert smallest >= 10, f"{image['src']}: its smallest labels are {smallest:.1f} CSS pixels high"
        assert image["link"] and (site / image["link"]).resolve() == drawn, image
