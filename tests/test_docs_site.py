"""The built docs site as a reader's browser shows it: headless Chromium
loads a page, and the page's headings, documented functions and pictures
(decoded, with a size) are read back from the browser itself.

`make docs` builds the site and runs this file with QOR_DOCS_HTML set to the
build; without it, or without a Chromium, the tests skip and say why."""

import html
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
frame.width = 1280;
frame.height = 30000;
// Every picture settled: decoded with its size, or failed with none.
const settled = (image) => image.complete
  ? Promise.resolve()
  : new Promise((done) => {{ image.addEventListener("load", done); image.addEventListener("error", done); }});
frame.onload = async () => {{
  const doc = frame.contentDocument;
  const images = [...doc.images];
  images.forEach((image) => {{ image.loading = "eager"; }});
  await Promise.all(images.map(settled));
  document.getElementById("report").textContent = JSON.stringify({{
    title: doc.title,
    headings: [...doc.querySelectorAll("h1, h2, h3")].map((h) => h.textContent.replace(/#$/, "").trim()),
    functions: Object.fromEntries([...doc.querySelectorAll("dt[id]")].map((dt) => [dt.id, dt.textContent.trim()])),
    images: images.map((image) => ({{
      src: image.getAttribute("src"), width: image.naturalWidth, height: image.naturalHeight,
    }})),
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
    pytest.param("benchmarks.html", ["Benchmarks", "The chart"], [], ["benchmarks.png"], id="benchmarks"),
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
