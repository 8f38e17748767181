"""Every relative link in the project's Markdown pages leads somewhere: to a
file of the repository (not above it), and, with a #fragment, to a heading
of that page as a Markdown renderer anchors it."""

import re
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

PAGES = sorted(
    {
        *(ROOT / name for name in ("README.md", "CONTRIBUTING.md", "CHANGELOG.md")),
        *ROOT.glob("docs/*.md"),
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


def prose(text):
    """The text without code, where brackets and hashes are not Markdown."""
    return INLINE_CODE.sub("", FENCE.sub("", text))


def links(text):
    body = prose(text)
    return [*INLINE_LINK.findall(body), *REFERENCE.findall(body)]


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


def broken(page, text=None):
    """The relative links of a page (its own text, or the text given as if
    it stood at that page's place) that lead nowhere."""
    problems = []
    for target in links(page.read_text() if text is None else text):
        if not target or EXTERNAL.match(target):
            continue
        path, _, fragment = target.partition("#")
        dest = (page.parent / path).resolve() if path else page
        if not dest.is_relative_to(ROOT):
            problems.append(f"{target}: outside the repository")
        elif not dest.exists():
            problems.append(f"{target}: no such file")
        elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
            problems.append(f"{target}: no heading #{fragment} in {dest.relative_to(ROOT)}")
    return problems


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("see [the guide](docs/SCALE_OUT.md#arrays) and ![chart](docs/b.png)", ["docs/SCALE_OUT.md#arrays", "docs/b.png"]),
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
        ("docs/SCALE_OUT.md#no-such-heading", "no heading #no-such-heading in docs/SCALE_OUT.md"),
        ("#no-such-heading", "no heading #no-such-heading in README.md"),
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


def test_changelog_and_citation_name_the_version_and_license_of_pyproject():
    with open(ROOT / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    changelog = (ROOT / "CHANGELOG.md").read_text()
    top = re.search(r"^## (\S+)", changelog, re.M)
    assert top and top.group(1) == project["version"], "CHANGELOG.md's top section"
    citation = (ROOT / "CITATION.cff").read_text()
    fields = dict(re.findall(r'^(version|license|cff-version): "?([^"\n]+)"?$', citation, re.M))
    assert fields == {"cff-version": "1.2.0", "version": project["version"], "license": project["license"]}
