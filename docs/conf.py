"""Sphinx configuration of the qor_spectral_core site.

The site is built offline (`make docs`): nothing here reaches the network.
The API pages are documented from the installed modules, with signatures
and types from the stubs in stubs/ (the native functions carry no
annotations); the pictures are drawn at build time, none is checked in.
"""

import ast
import subprocess
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
GENERATED = DOCS / "_generated"

with open(ROOT / "pyproject.toml", "rb") as f:
    _project = tomllib.load(f)["project"]

project = "qor_spectral_core"
author = "The qor_spectral_core developers"
copyright = "The qor_spectral_core developers"
release = version = _project["version"]
REPOSITORY = _project["urls"]["Source"]

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "matplotlib.sphinxext.plot_directive",
]

# .rst too: numpydoc brings autosummary, which writes reST internally.
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "_generated", "README.md"]
# docs/geometric_algebra.md is a page of its own; until it exists the
# guide's toctree leaves its slot out (see _optional_pages below).
OPTIONAL_PAGES = ["geometric_algebra"]

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# The members of a class are autodoc's (the page's `:members:`), not
# numpydoc's summary table; no default options, which would override what a
# page's directive asks for.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
autodoc_member_order = "bysource"
autodoc_typehints = "signature"

# The plot directive runs each plot's code with the installed modules; the
# pictures go into the build tree only. Each plot names its file
# (:filename-prefix:): inside MyST's eval-rst every block is a document of
# its own, and two unnamed plots of one page would both be <page>-1.png.
plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 110)]
plot_rcparams = {"figure.figsize": (7.0, 4.2), "savefig.bbox": "tight"}

html_theme = "pydata_sphinx_theme"
html_title = f"qor_spectral_core {version}"
# site.css lets the article take the window's width and wraps what would
# still be wider (long code lines, table cells), so that no table or example
# needs a sideways scroll at a 1,280-pixel window.
html_static_path = ["_static"]
html_css_files = ["site.css"]
html_show_sourcelink = False
# Pages with no pages below them: no side navigation (it would be an empty
# "Section Navigation" heading), and the article gets the room.
html_sidebars = {"install": [], "benchmarks": [], "PACKAGING": [], "SECURITY": []}
html_theme_options = {
    "icon_links": [
        {"name": "Source", "url": REPOSITORY, "icon": "fa-brands fa-github", "type": "fontawesome"}
    ],
    "navigation_with_keys": False,
    "show_prev_next": True,
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_context = {"default_mode": "light"}


# --- Signatures from the stubs -----------------------------------------------


class _Expand(ast.NodeTransformer):
    """Writes a stub's private type aliases (`_Floats` and the like) out in
    full, so that a signature reads without the stub beside it."""

    def __init__(self, aliases):
        self.aliases = aliases

    def visit_Name(self, node):
        if node.id in self.aliases:
            return self.visit(ast.parse(self.aliases[node.id], mode="eval").body)
        return node


def _without_self(args):
    """A method's parameters as its signature on the page shows them."""
    for field in ("posonlyargs", "args"):
        params = getattr(args, field)
        if params and params[0].arg == "self":
            setattr(args, field, params[1:])
            break
    return args


def _stub_signatures():
    """{'module.function': ('(params)', 'result')} from each stub package, the
    methods of its classes as 'module.Class.method'."""
    found = {}
    for stub in sorted((ROOT / "stubs").glob("*-stubs/__init__.pyi")):
        module = stub.parent.name.removesuffix("-stubs")
        tree = ast.parse(stub.read_text())
        aliases = {}
        for node in tree.body:
            target = node.target if isinstance(node, ast.AnnAssign) else None
            if isinstance(node, ast.Assign) and len(node.targets) == 1:
                target = node.targets[0]
            if isinstance(target, ast.Name) and target.id.startswith("_") and node.value is not None:
                aliases[target.id] = ast.unparse(node.value)
        # The private protocols of a stub type what its methods return: a
        # ufunc (a compact product, a sandwich) with the call of its arity.
        for node in tree.body:
            if isinstance(node, ast.ClassDef) and node.name.startswith("_"):
                aliases.setdefault(node.name, "numpy.ufunc")
        expand = _Expand(aliases)
        for node in tree.body:
            if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
                node = expand.visit(node)
                result = ast.unparse(node.returns) if node.returns else None
                found[f"{module}.{node.name}"] = (f"({ast.unparse(node.args)})", result)
            if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                for item in node.body:
                    # Properties keep autodoc's own rendering (no call).
                    if not isinstance(item, ast.FunctionDef) or item.decorator_list:
                        continue
                    if item.name.startswith("_"):
                        continue
                    item = expand.visit(item)
                    result = ast.unparse(item.returns) if item.returns else None
                    found[f"{module}.{node.name}.{item.name}"] = (f"({ast.unparse(_without_self(item.args))})", result)
    return found


STUB_SIGNATURES = _stub_signatures()


def _signature_from_stub(app, what, name, obj, options, signature, return_annotation):
    # The native functions have text signatures without types; the stubs
    # have the types. An object no stub defines as a function keeps what
    # autodoc found.
    return STUB_SIGNATURES.get(name, (signature, return_annotation))


# --- Build hooks: the pages that may be missing, the benchmark chart ---------


def _optional_pages(app, docname, source):
    present = {page for page in OPTIONAL_PAGES if (DOCS / f"{page}.md").is_file()}
    lines = source[0].splitlines(keepends=True)
    source[0] = "".join(
        line
        for line in lines
        if not any(line.strip() == f"/{page}" and page not in present for page in OPTIONAL_PAGES)
    )


# The benchmark charts (benchmarks-lists.png, benchmarks-clifford.png,
# benchmarks-flow.png, benchmarks-qor_numpy.png, benchmarks-pinned.png from
# the 15-core run, benchmarks-ga.png from the geometric-algebra run,
# benchmarks-compact.png from the compact products' run), drawn
# from the text summaries of the recorded runs by the bench's own command (the
# same drawing `make chart` makes).
CHART_COMMAND = ROOT / "bench" / "chart.py"


def _benchmark_chart(app):
    GENERATED.mkdir(exist_ok=True)
    subprocess.run([sys.executable, str(CHART_COMMAND), str(GENERATED / "benchmarks.png")], check=True)


def _module_sections_as_rubrics(app, what, name, obj, options, lines):
    # numpydoc leaves module docstrings alone, so their "Examples" underlines
    # would become section titles, one per module, whose labels collide.
    if what != "module":
        return
    for i in range(len(lines) - 1):
        if lines[i] and set(lines[i + 1]) == {"-"} and len(lines[i + 1]) == len(lines[i]):
            lines[i], lines[i + 1] = f".. rubric:: {lines[i]}", ""


def setup(app):
    app.connect("builder-inited", _benchmark_chart)
    app.connect("autodoc-process-docstring", _module_sections_as_rubrics)
    app.connect("source-read", _optional_pages)
    # Before numpydoc, which would answer with the bare text signature.
    app.connect("autodoc-process-signature", _signature_from_stub, priority=400)
    return {"parallel_read_safe": True}
