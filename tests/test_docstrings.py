"""The docstrings of qor_numpy and qor_runtime are numpydoc: every function
has its Parameters (where it takes any), Returns, Raises (where it can) and
Examples sections, each module a summary and examples; every example runs
and prints what it shows; and the stubs carry the same text where they carry
a docstring."""

import ast
import doctest
import inspect
import re
from pathlib import Path

import pytest

STUBS = Path(__file__).resolve().parent.parent / "stubs"

# (module, name or None for the module itself, sections it must have)
FULL = ("Parameters", "Returns", "Raises", "See Also", "Examples")
NUMPY_DOCS = [
    ("qor_numpy", None, ("Functions", "Examples")),
    ("qor_numpy", "octonion_mul", FULL),
    ("qor_numpy", "octonion_norm", FULL),
    ("qor_numpy", "norm_squared", FULL),
    ("qor_numpy", "geometric_product", FULL),
    ("qor_numpy", "spectral_flow_step", FULL),
    ("qor_numpy", "add", FULL),
    ("qor_numpy", "spectral_flow", FULL),
]
RUNTIME_DOCS = [
    ("qor_runtime", None, ("Examples",)),
    ("qor_runtime", "worker_count", ("Returns", "Examples")),
    ("qor_runtime", "WorkerCount", ("Examples",)),
]


def docstring(module_name, name):
    module = pytest.importorskip(module_name)
    obj = module if name is None else getattr(module, name)
    doc = obj.__doc__
    assert doc, f"{module_name}.{name} has no docstring"
    return doc


def sections(doc):
    """The numpydoc section titles: a line underlined by dashes of its length."""
    lines = doc.splitlines()
    return [
        lines[i].strip()
        for i in range(len(lines) - 1)
        if lines[i].strip() and re.fullmatch(r"-+", lines[i + 1].strip())
        and len(lines[i + 1].strip()) == len(lines[i].strip())
    ]


@pytest.mark.parametrize(("module", "name", "wanted"), NUMPY_DOCS + RUNTIME_DOCS)
def test_numpydoc_sections_in_order(q, module, name, wanted):
    doc = docstring(module, name)
    got = sections(doc)
    assert [s for s in got if s in wanted] == list(wanted), got
    # The summary: one line, before any section.
    body = doc.split("\n\n", 1)[1] if doc.startswith(f"{name}(") else doc
    assert body.splitlines()[0].strip().endswith("."), body.splitlines()[0]


@pytest.mark.parametrize(("module", "name", "wanted"), NUMPY_DOCS + RUNTIME_DOCS)
def test_examples_run_and_print_what_they_show(q, module, name, wanted):
    doc = docstring(module, name)
    label = f"{module}.{name or '__doc__'}"
    test = doctest.DocTestParser().get_doctest(doc, {}, label, None, 0)
    assert test.examples, f"{label} shows no example"
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    out = []
    result = runner.run(test, out=out.append)
    assert result.failed == 0, "".join(out)


def numpydoc_parameters(doc):
    """The names documented under Parameters."""
    lines = doc.splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip() == "Parameters") + 2
    names = []
    for line in lines[start:]:
        if not line.strip():
            break
        if not line.startswith(" "):
            names += [n.strip() for n in line.split(":")[0].split(",")]
    return names


@pytest.mark.parametrize("name", ["octonion_mul", "octonion_norm", "norm_squared",
                                  "geometric_product", "spectral_flow_step", "add"])
def test_ufunc_parameters_are_the_names_numpy_shows(q, name):
    qn = pytest.importorskip("qor_numpy")
    ufunc = getattr(qn, name)
    doc = ufunc.__doc__
    # NumPy writes the call signature above the text: x1, x2, ... then out.
    first = doc.splitlines()[0]
    inputs = ["x"] if ufunc.nin == 1 else [f"x{i + 1}" for i in range(ufunc.nin)]
    assert first.startswith(f"{name}({', '.join(inputs)}"), first
    assert numpydoc_parameters(doc) == [*inputs, "out", "**kwargs"]


def stub_docstrings(module):
    tree = ast.parse((STUBS / f"{module}-stubs" / "__init__.pyi").read_text())
    return {
        node.name: ast.get_docstring(node, clean=False)
        for node in tree.body
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_")
    }


@pytest.mark.parametrize(
    ("module", "name"),
    [("qor_numpy", "spectral_flow"), ("qor_runtime", "worker_count"),
     ("qor_runtime", "WorkerCount"), ("qor_runtime", "FaultException")],
)
def test_the_stubs_carry_the_modules_text(q, module, name):
    imported = pytest.importorskip(module)
    stub = stub_docstrings(module)[name]
    assert stub is not None, f"the stub of {module}.{name} has no docstring"
    # __doc__ of a builtin leaves out the text signature the interpreter reads.
    assert inspect.cleandoc(stub) == inspect.cleandoc(getattr(imported, name).__doc__)
