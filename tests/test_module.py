"""The module object and its function table: names and their order, docstrings and
text signatures, the function objects, one module per process, and the refusal of
a second interpreter."""

import importlib
import inspect
import json
import re
import sys
import textwrap
import types

import pytest

from reference import hexed

NAMES = [
    "octonion_mul",
    "octonion_mul_n",
    "octonion_norm_n",
    "spectral_flow_step",
    "spectral_flow_n",
    "spectral_flow_batch",
    "e8_norms_squared_n",
    "e8_min_norm_squared",
    "leech_min_norm_squared",
    "geometric_product_n",
    "add_n",
]

PARAMETERS = {
    "octonion_mul": ("a", "b"),
    "octonion_mul_n": ("a_batch", "b_batch"),
    "octonion_norm_n": ("batch",),
    "spectral_flow_step": ("x", "y"),
    "spectral_flow_n": ("x0", "y0", "n_steps"),
    "spectral_flow_batch": ("starts", "n_steps"),
    "e8_norms_squared_n": ("points",),
    "e8_min_norm_squared": (),
    "leech_min_norm_squared": (),
    "geometric_product_n": ("a", "b", "signature"),
    "add_n": ("a", "b"),
}

NO_ARGUMENT_FUNCTIONS = ["e8_min_norm_squared", "leech_min_norm_squared"]

PARALLEL = re.compile(r"\bparallel\b")

# name -> (the summary's fixed opening, what the rest must say). A summary with
# no "rest" is fixed in full. The non-ASCII characters are exactly these code
# points: Φ U+03A6, ‖ U+2016, ² U+00B2, ₈ U+2088, — U+2014.
SUMMARIES = {
    "octonion_mul": ("Multiply two octonions. Inputs are 8-element float vectors.", None),
    "octonion_mul_n": ("Batch octonion multiply, ", [PARALLEL]),
    "octonion_norm_n": ("Batch octonion norm, ", [PARALLEL]),
    "spectral_flow_step": ("One \u03a6 step: returns (x', y').", None),
    "spectral_flow_n": ("Generate a length-(n_steps+1) trajectory starting from (x0, y0).", None),
    "spectral_flow_batch": (
        "Generate one trajectory per starting point \u2014 ",
        [PARALLEL, re.compile(r"\bstarts\b")],
    ),
    "e8_norms_squared_n": (
        "Batch \u2016x\u2016\u00b2 for points (",
        [PARALLEL, re.compile(r"works for any dimension\)\.?$")],
    ),
    "e8_min_norm_squared": ("E\u2088 minimum-vector squared norm (= 2.0).", None),
    "leech_min_norm_squared": ("Leech minimum-vector squared norm (= 4.0).", None),
    "geometric_product_n": ("Batch geometric product for Cl(p, q) \u2014 ", [PARALLEL]),
    "add_n": ("Vector-add helper exposed for sanity checks (", [PARALLEL, re.compile(r"\)\.?$")]),
}


E1 = [0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
E2 = [0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0]

# One valid call per function with parameters, as {parameter: argument}.
VALID_CALLS = {
    "octonion_mul": {"a": E1, "b": E2},
    "octonion_mul_n": {"a_batch": [E1, E2], "b_batch": [E2, E1]},
    "octonion_norm_n": {"batch": [E1, [3.0, 4.0]]},
    "spectral_flow_step": {"x": 0.5, "y": -1.25},
    "spectral_flow_n": {"x0": 0.5, "y0": -1.25, "n_steps": 3},
    "spectral_flow_batch": {"starts": [(0.5, -1.25), (2.0, 0.0)], "n_steps": 2},
    "e8_norms_squared_n": {"points": [[1.0, -2.0], [0.5]]},
    "geometric_product_n": {
        "a": [[1.0, 2.0, 3.0, 4.0]],
        "b": [[0.5, -1.0, 0.25, 2.0]],
        "signature": [1, -1],
    },
    "add_n": {"a": [1.0, 2.0], "b": [0.5, -4.0]},
}


def test_all_lists_the_functions_in_registration_order(q):
    assert type(q.__all__) is list
    assert q.__all__ == NAMES
    assert all(type(name) is str for name in q.__all__)


def test_attributes_are_the_functions_in_registration_order(q):
    attributes = vars(q)
    functions = [n for n, v in attributes.items() if isinstance(v, types.BuiltinFunctionType)]
    assert functions == NAMES
    public = {name for name in attributes if not name.startswith("_")}
    assert public == set(NAMES)
    # The failure class lives in the runtime's own module, not here.
    assert "FaultException" not in attributes


def test_module_name_and_empty_docstring(q):
    assert q.__name__ == "qor_spectral_core"
    assert type(q.__doc__) is str
    assert q.__doc__ == ""


@pytest.mark.parametrize("name", NAMES)
def test_function_object(q, name):
    f = getattr(q, name)
    assert type(f) is types.BuiltinFunctionType
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "qor_spectral_core"
    assert f.__self__ is q


@pytest.mark.parametrize("name", NAMES)
def test_text_signature(q, name):
    f = getattr(q, name)
    params = PARAMETERS[name]
    assert f.__text_signature__ == "(" + ", ".join(params) + ")"
    signature = inspect.signature(f)
    assert tuple(signature.parameters) == params
    for p in signature.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, p
        assert p.default is inspect.Parameter.empty, p


@pytest.mark.parametrize("name", NAMES)
def test_docstring_is_the_summary_alone(q, name):
    doc = getattr(q, name).__doc__
    opening, rest = SUMMARIES[name]
    assert "\n" not in doc and "--" not in doc, doc
    assert not doc.startswith(name + "("), doc
    if rest is None:
        assert doc == opening
    else:
        assert doc.startswith(opening), doc
        tail = doc[len(opening) :]
        for pattern in rest:
            assert pattern.search(tail), (pattern.pattern, doc)


def _noargs_refusal(args, kwargs):
    """What the interpreter says when a no-arguments builtin of module `sys` gets these."""
    with pytest.raises(TypeError) as info:
        sys.getrecursionlimit(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("name", NO_ARGUMENT_FUNCTIONS)
@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {}), ((1, 2), {}), ((), {"x": 1}), ((None,), {"x": 1})],
    ids=["one", "two", "keyword", "both"],
)
def test_no_argument_functions_are_refused_by_the_interpreter(q, name, args, kwargs):
    # The interpreter's own no-arguments check, word for word: the same text a
    # no-arguments builtin of any module gives, under this function's name.
    expected = _noargs_refusal(args, kwargs).replace(
        "sys.getrecursionlimit()", f"qor_spectral_core.{name}()"
    )
    with pytest.raises(TypeError) as info:
        getattr(q, name)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == expected


@pytest.mark.parametrize("name", sorted(VALID_CALLS))
def test_every_parameter_is_accepted_by_keyword(q, name):
    f = getattr(q, name)
    kwargs = VALID_CALLS[name]
    params = PARAMETERS[name]
    assert tuple(kwargs) == params
    positional = hexed(f(*kwargs.values()))
    assert hexed(f(**kwargs)) == positional
    assert hexed(f(**dict(reversed(kwargs.items())))) == positional
    # The first argument by position, the others by name.
    first, *others = params
    assert hexed(f(kwargs[first], **{k: kwargs[k] for k in others})) == positional


def test_reimport_gives_the_same_module(q, monkeypatch):
    functions = {name: getattr(q, name) for name in NAMES}
    for _ in range(2):
        monkeypatch.delitem(sys.modules, "qor_spectral_core")
        again = importlib.import_module("qor_spectral_core")
        assert again is q
    assert importlib.reload(q) is q
    # Nothing was attached a second time.
    assert q.__all__ == NAMES
    assert {name: getattr(q, name) for name in NAMES} == functions
    assert all(getattr(q, name) is functions[name] for name in NAMES)


# A legacy sub-interpreter shares the main interpreter's GIL, so the interpreter
# itself lets a single-phase module be imported there and the module's own check
# is what answers. (An isolated sub-interpreter is refused by the interpreter
# before the module is asked.) `run_sub(code, how)` runs code that sets `result`
# in a sub-interpreter made by _testcapi or by the interpreters module, and
# returns that value.
SUBINTERPRETER_HELPERS = textwrap.dedent(
    """
    import json, os, sys, tempfile

    def run_sub(code, how):
        fd, path = tempfile.mkstemp()
        os.close(fd)
        code += f"\\nimport json\\nwith open({path!r}, 'w') as f:\\n    json.dump(result, f)\\n"
        if how == "testcapi":
            try:
                import _testcapi
                run = _testcapi.run_in_subinterp
            except (ImportError, AttributeError):
                print("UNAVAILABLE")
                sys.exit(0)
            run(code)
        else:
            try:
                import _interpreters as interpreters  # 3.13 and later
                iid = interpreters.create(interpreters.new_config("legacy"))
            except ImportError:
                try:
                    import _xxsubinterpreters as interpreters  # 3.12
                except ImportError:
                    print("UNAVAILABLE")
                    sys.exit(0)
                iid = interpreters.create(isolated=False)
            interpreters.run_string(iid, code)
            interpreters.destroy(iid)
        with open(path) as f:
            text = f.read()
        os.unlink(path)
        return json.loads(text)

    ATTEMPT = '''
    result = []
    for _ in range(2):
        try:
            import qor_spectral_core
            sums = qor_spectral_core.add_n([1.0], [2.0])
            result.append("imported " + " ".join(x.hex() for x in sums))
        except ImportError as e:
            result.append("ImportError: " + str(e))
    '''
    """
)

REFUSAL = re.compile(r"^ImportError: .*\bnot support\w*(?: loading in)? sub-?interpreters\b", re.IGNORECASE)


def _run_subinterpreter_case(run_python, how, main_code):
    done = run_python(SUBINTERPRETER_HELPERS + textwrap.dedent(main_code), HOW=how)
    assert done.returncode == 0, done.stderr
    if done.stdout.strip() == "UNAVAILABLE":
        pytest.skip(f"no {how} sub-interpreters in this interpreter")
    return json.loads(done.stdout)


@pytest.mark.parametrize("how", ["testcapi", "interpreters"])
def test_sub_interpreter_is_refused_after_the_main_one(run_python, how):
    out = _run_subinterpreter_case(
        run_python,
        how,
        """
        import qor_spectral_core
        sub = run_sub(ATTEMPT, os.environ["HOW"])
        main = [x.hex() for x in qor_spectral_core.add_n([1.0], [2.0])]
        print(json.dumps({"sub": sub, "main": main}))
        """,
    )
    assert len(out["sub"]) == 2
    for outcome in out["sub"]:
        assert REFUSAL.match(outcome), outcome
    # The main interpreter's module is untouched by the refusals.
    assert out["main"] == [(3.0).hex()]


@pytest.mark.parametrize("how", ["testcapi", "interpreters"])
def test_only_one_interpreter_ever_gets_the_module(run_python, how):
    # Whichever interpreter initialises the module first owns it; depending on
    # the interpreter version that is the sub-interpreter or (when the
    # interpreter runs single-phase initialisation in the main interpreter
    # first) the main one. Never both.
    out = _run_subinterpreter_case(
        run_python,
        how,
        """
        sub = run_sub(ATTEMPT, os.environ["HOW"])
        try:
            import qor_spectral_core
            sums = qor_spectral_core.add_n([1.0], [2.0])
            main = "imported " + " ".join(x.hex() for x in sums)
        except ImportError as e:
            main = "ImportError: " + str(e)
        print(json.dumps({"sub": sub, "main": main}))
        """,
    )
    imported = "imported " + (3.0).hex()
    if out["main"] == imported:
        assert all(REFUSAL.match(outcome) for outcome in out["sub"]), out
    else:
        assert REFUSAL.match(out["main"]), out
        assert out["sub"] == [imported, imported], out


# One interpreter owns the library, through whichever of its modules it
# imported first: qor_runtime holds the FaultException class that
# qor_spectral_core raises, so a second interpreter gets neither.
ATTEMPT_IMPORT = '''
import importlib
result = []
for _ in range(2):
    try:
        importlib.import_module("NAME")
        result.append("imported")
    except ImportError as e:
        result.append("ImportError: " + str(e))
'''


@pytest.mark.parametrize("how", ["testcapi", "interpreters"])
@pytest.mark.parametrize(
    ("first", "then"),
    [
        ("qor_spectral_core", "qor_runtime"),
        ("qor_runtime", "qor_spectral_core"),
        ("qor_runtime", "qor_runtime"),
    ],
)
def test_runtime_module_belongs_to_the_same_interpreter(run_python, how, first, then):
    out = _run_subinterpreter_case(
        run_python,
        how,
        f"""
        import importlib
        importlib.import_module({first!r})
        sub = run_sub({ATTEMPT_IMPORT!r}.replace("NAME", {then!r}), os.environ["HOW"])
        import qor_spectral_core, qor_runtime
        try:
            qor_spectral_core.octonion_mul([1.0], [1.0] * 8)
        except qor_runtime.FaultException as e:
            main = str(e)
        print(json.dumps({{"sub": sub, "main": main}}))
        """,
    )
    assert len(out["sub"]) == 2
    for outcome in out["sub"]:
        assert REFUSAL.match(outcome), outcome
        assert then in outcome
    assert out["main"] == "index out of bounds: the len is 1 but the index is 1"
