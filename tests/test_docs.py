"""Every link in the project's Markdown pages into the project leads
somewhere: a relative one to a file of the repository (not above it), an
absolute one to a file of the repository's main branch or a page of the
docs site (both as pyproject.toml's [project.urls] name them), and, with a
#fragment, to a heading of that page as a Markdown renderer anchors it. And
the version is the same wherever it is written."""

import datetime
import importlib.metadata
import re
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

PAGES = sorted(
    {
        *(ROOT / name for name in ("README.md", "CONTRIBUTING.md", "CHANGELOG.md")),
        *(p for p in ROOT.glob("docs/**/*.md") if not p.relative_to(ROOT / "docs").parts[0].startswith("_")),
        *ROOT.glob("bench/*.md"),
    }
)

FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.M | re.S)
INLINE_CODE = re.compile(r"`[^`\n]*`")
# [text](target) and ![alt](target "title"); the text may span lines.
INLINE_LINK = re.compile(r"\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
# [label]: target
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)", re.M)
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)[ \t#]*$", re.M)
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")
# Autolinks, <https://...>, which README.md uses for the two addresses.
AUTOLINK = re.compile(r"<(https?://[^>\s]+)>")

with open(ROOT / "pyproject.toml", "rb") as _f:
    PROJECT = tomllib.load(_f)["project"]
REPOSITORY = PROJECT["urls"]["Source"].rstrip("/")
SITE = PROJECT["urls"]["Documentation"].rstrip("/")


def local_target(target):
    """The repository-relative path (and #fragment) an absolute link into the
    project names, or None for a link elsewhere. A site page a/b.html is
    built from docs/a/b.md; the site's root is docs/index.md."""
    for base, folder in ((f"{REPOSITORY}/blob/main/", ""), (f"{SITE}/", "docs/")):
        if target.startswith(base):
            path, _, fragment = target.removeprefix(base).partition("#")
            if folder:
                path = (path or "index.html").removesuffix(".html") + ".md"
            return folder + path, fragment
        if target == base.rstrip("/"):
            return ("docs/index.md" if folder else "README.md"), ""
    return None


def prose(text):
    """The text without code, where brackets and hashes are not Markdown."""
    return INLINE_CODE.sub("", FENCE.sub("", text))


def links(text):
    body = prose(text)
    return [*INLINE_LINK.findall(body), *REFERENCE.findall(body), *AUTOLINK.findall(body)]


def slug(heading):
    """A heading's anchor as GitHub makes it: inline links become their
    text, then lower case, punctuation dropped (word characters, hyphens and
    spaces kept), spaces to hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(page):
    seen = {}
    found = set()
    for _, title in HEADING.findall(FENCE.sub("", page.read_text())):
        base = slug(title)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


GENERATED = ROOT / "docs" / "_generated"


def broken(page, text=None):
    """The relative links of a page (its own text, or the text given as if
    it stood at that page's place) that lead nowhere."""
    problems = []
    for target in links(page.read_text() if text is None else text):
        if not target:
            continue
        if EXTERNAL.match(target):
            local = local_target(target)
            if local is None:
                continue
            path, fragment = local
            dest = ROOT / path
        else:
            path, _, fragment = target.partition("#")
            dest = (page.parent / path).resolve() if path else page
        if not dest.is_relative_to(ROOT):
            problems.append(f"{target}: outside the repository")
        elif dest.is_relative_to(GENERATED):
            # Drawn by the docs build, so absent from a fresh clone: the
            # build's hook must name it instead.
            if dest.name not in (ROOT / "docs" / "conf.py").read_text():
                problems.append(f"{target}: not drawn by the docs build")
        elif not dest.exists():
            problems.append(f"{target}: no such file")
        elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
            problems.append(f"{target}: no heading #{fragment} in {dest.relative_to(ROOT)}")
    return problems


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("see [the guide](docs/guide/dask.md#arrays) and ![chart](docs/b.png)", ["docs/guide/dask.md#arrays", "docs/b.png"]),
        ("the site: <https://example.org/docs/> `<https://not/a/link>`", ["https://example.org/docs/"]),
        ("[two\nlines](../x.py) then `[code](not/a/link)`", ["../x.py"]),
        ("```text\n[fenced](not/a/link)\n```\n[ref]: CONTRIBUTING.md\n", ["CONTRIBUTING.md"]),
        ('[titled](a.md "A title") [web](https://example.org/x)', ["a.md", "https://example.org/x"]),
    ],
)
def test_links_are_found_in_prose_and_not_in_code(text, expected):
    assert links(text) == expected


@pytest.mark.parametrize(
    ("heading", "anchor"),
    [
        ("Threads: `QOR_NUM_THREADS`", "threads-qor_num_threads"),
        ("NumPy arrays, array.array and memoryviews", "numpy-arrays-arrayarray-and-memoryviews"),
        ("Internal failures: `FaultException`", "internal-failures-faultexception"),
        ("`e8_min_norm_squared()` and `leech_min_norm_squared()`", "e8_min_norm_squared-and-leech_min_norm_squared"),
    ],
)
def test_heading_anchors(heading, anchor):
    assert slug(heading) == anchor


def test_repeated_headings_get_numbered_anchors(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("# Errors\n\n## Errors\n\n```sh\n# not a heading\n```\n")
    assert anchors(page) == {"errors", "errors-1"}


@pytest.mark.parametrize(
    ("target", "problem"),
    [
        ("../examples/dask_shard.py", "outside the repository"),
        ("examples/no_such_file.py", "no such file"),
        ("docs/SECURITY.md#no-such-heading", "no heading #no-such-heading in docs/SECURITY.md"),
        ("#no-such-heading", "no heading #no-such-heading in README.md"),
        ("docs/_generated/no_such_chart.png", "not drawn by the docs build"),
    ],
)
def test_a_link_that_leads_nowhere_is_reported(target, problem):
    assert broken(ROOT / "README.md", f"see [it]({target}) and [this](#install)") == [
        f"{target}: {problem}"
    ]


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_relative_links_point_to_existing_files_and_headings(page):
    assert page.is_file(), page
    assert broken(page) == []


@pytest.mark.parametrize(
    ("target", "problem"),
    [
        (f"{REPOSITORY}/blob/main/examples/no_such_file.py", "no such file"),
        (f"{REPOSITORY}/blob/main/CONTRIBUTING.md#no-such-heading", "no heading #no-such-heading in CONTRIBUTING.md"),
        (f"{SITE}/guide/no_such_page.html", "no such file"),
        (f"{SITE}/guide/threads.html#no-such-heading", "no heading #no-such-heading in docs/guide/threads.md"),
    ],
)
def test_an_absolute_link_into_the_project_that_leads_nowhere_is_reported(target, problem):
    fine = f"[a]({SITE}/guide/threads.html) [b]({REPOSITORY}/blob/main/LICENSE) <{SITE}/> [c](https://example.org/x)"
    assert broken(ROOT / "README.md", f"{fine} [it]({target})") == [f"{target}: {problem}"]


def test_the_readme_links_only_absolutely_so_a_package_index_shows_it_whole():
    relative = [t for t in links((ROOT / "README.md").read_text()) if not EXTERNAL.match(t)]
    assert relative == []


def test_the_version_is_the_same_everywhere():
    import qor_numpy

    version = PROJECT["version"]
    changelog = (ROOT / "CHANGELOG.md").read_text()
    top = re.search(r"^## (\S+)", changelog, re.M)
    assert top and top.group(1) == version, "CHANGELOG.md's top section"
    assert importlib.metadata.version("qor_spectral_core") == version, "the installed distribution"
    assert qor_numpy.__version__ == version


def test_the_citation_names_the_version_license_date_and_repository():
    citation = (ROOT / "CITATION.cff").read_text()
    fields = dict(re.findall(r'^([\w-]+): "?([^"\n>]+?)"?$', citation, re.M))
    assert fields["cff-version"] == "1.2.0"
    assert fields["version"] == PROJECT["version"]
    assert fields["license"] == PROJECT["license"]
    assert fields["repository-code"] == REPOSITORY
    assert fields["url"] == PROJECT["urls"]["Documentation"]
    released = datetime.date.fromisoformat(fields["date-released"])
    changelog = (ROOT / "CHANGELOG.md").read_text()
    dated = re.search(r"^## \S+ \((\d{4}-\d\d-\d\d)\b", changelog, re.M)
    assert dated and datetime.date.fromisoformat(dated[1]) == released, "CHANGELOG.md's top section's date"


def test_the_benchmark_figures_cite_recorded_runs():
    page = (ROOT / "docs" / "benchmarks.md").read_text()
    cited = set(re.findall(r"bench/runs/([\w.-]+?)(?:\.\{txt,json\}|\.txt)", page))
    assert cited, "the benchmark page cites no recorded run"
    for name in cited:
        assert (ROOT / "bench" / "runs" / f"{name}.txt").is_file(), name


def test_the_install_page_lists_the_extras_and_groups_pyproject_has():
    with open(ROOT / "pyproject.toml", "rb") as f:
        meta = tomllib.load(f)
    page = (ROOT / "docs" / "install.md").read_text()
    extras = page[page.index("## Extras") :].split("\n## ", 1)[0]
    listed = re.findall(r"^\| `([\w-]+)` \|", extras, re.M)
    # An extra pip does not know only warns, and installs nothing.
    assert sorted(listed) == sorted(meta["project"]["optional-dependencies"])
    groups = re.findall(r"`([\w-]+)` \(", extras[extras.index("dependency groups") :])
    assert groups and set(groups) <= set(meta["dependency-groups"]), groups
