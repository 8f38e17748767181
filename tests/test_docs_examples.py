"""Every example of the README and the docs site runs, so one that drifts
from the modules fails here.

- A fenced block with `>>>` lines, whatever its language, is a doctest. The blocks of one page
  share one namespace, in page order, as one interactive session would.
- A ```python block without prompts is a program a reader copies whole: it
  runs by itself in a fresh interpreter from the repository root, and a
  `print(...)` line that ends in `# text` must print that text.
- Other blocks (shell sessions, output, the plot directive's code, which
  the site's build runs) are not run here.
"""

import doctest
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

PAGES = sorted(
    {
        ROOT / "README.md",
        ROOT / "CONTRIBUTING.md",
        *(p for p in (ROOT / "docs").rglob("*.md") if not p.relative_to(ROOT / "docs").parts[0].startswith("_")),
    }
)

# A fence opens with three or more backticks or tildes, maybe indented (in a
# list item), and closes with the same run at the same indentation.
FENCE = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>`{3,}|~{3,})(?P<info>[^\n]*)\n(?P<body>.*?)^(?P=indent)(?P=fence)[ \t]*$", re.M | re.S)
PROMPT = re.compile(r"^>>> ", re.M)
EXPECTED_PRINT = re.compile(r"^\s*print\(.*\)\s+# (.*)$")


def blocks(text):
    """(line number of the block's first line, info string, body) for each
    fenced block, its indentation removed."""
    found = []
    for m in FENCE.finditer(text):
        indent = len(m["indent"])
        body = "".join(line[indent:] for line in m["body"].splitlines(keepends=True))
        found.append((text.count("\n", 0, m.start("body")) + 1, m["info"].strip(), body))
    return found


def session(page, text):
    """The page's `>>>` blocks as one doctest."""
    parser = doctest.DocTestParser()
    examples = []
    for line, _, body in blocks(text):
        if PROMPT.search(body):
            for example in parser.get_examples(body):
                example.lineno += line - 1
                examples.append(example)
    return doctest.DocTest(examples, {"__name__": "__docs__"}, page.name, str(page), 0, text)


def run_session(test):
    """The report of every failed example of a session, or ''."""
    out = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS, verbose=False)
    runner.run(test, out=out.append, clear_globs=True)
    return "".join(out)


def programs(text):
    return [(line, body) for line, info, body in blocks(text) if info in ("python", "py") and not PROMPT.search(body)]


def page_id(page):
    return str(page.relative_to(ROOT))


SESSIONS = [page for page in PAGES if PROMPT.search(page.read_text())]


@pytest.mark.parametrize("page", SESSIONS, ids=page_id)
def test_interactive_examples_print_what_the_page_shows(page):
    test = session(page, page.read_text())
    report = run_session(test)
    assert report == "", report


PROGRAMS = [(page, line, body) for page in PAGES for line, body in programs(page.read_text())]


@pytest.mark.parametrize(("page", "line", "body"), PROGRAMS, ids=[f"{page_id(p)}:{n}" for p, n, _ in PROGRAMS])
def test_programs_run_alone_and_print_what_their_comments_say(page, line, body, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(body)
    done = subprocess.run(
        [sys.executable, str(script)], cwd=ROOT, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, f"{page_id(page)}:{line} failed:\n{done.stderr}"
    expected = [m[1] for m in map(EXPECTED_PRINT.match, body.splitlines()) if m]
    assert done.stdout.splitlines()[: len(expected)] == expected


def test_the_pages_hold_examples_of_both_kinds():
    sessions = sum(len(session(p, p.read_text()).examples) for p in PAGES)
    assert sessions > 100 and len(PROGRAMS) >= 5, (sessions, len(PROGRAMS))


FIXTURE = """\
Text.

```python
>>> x = 2
```

- a list item:

  ```python
  >>> x + 1
  4
  >>> {}["missing"]
  Traceback (most recent call last):
      ...
  KeyError: 'missing'
  ```
"""


def test_a_drifting_example_is_reported_with_its_line(tmp_path):
    page = tmp_path / "page.md"
    test = session(page, FIXTURE)
    assert [e.lineno for e in test.examples] == [3, 9, 11]
    report = run_session(test)
    assert "line 10" in report and "Expected:\n    4\nGot:\n    3" in report


def test_programs_are_the_python_blocks_without_prompts():
    text = "```python\nprint(1)  # 1\n```\n\n```python\n>>> 1\n1\n```\n\n```text\nprint(2)\n```\n"
    assert programs(text) == [(2, "print(1)  # 1\n")]
