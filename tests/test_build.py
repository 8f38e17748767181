"""Properties of the extension module and its core library as installed:
where they are loaded from, their file names, what they export and link
against, and their floating-point code. Read with binutils from the file the
interpreter actually imported and the library it names."""

import importlib.util
import re
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

import qor_runtime
import qor_spectral_core

MODULE = Path(qor_spectral_core.__file__).resolve()
# The home of FaultException: a module of its own, forwarding to the library;
# the __init__ of a package (for `python -m qor_runtime`) beside the module.
RUNTIME_MODULE = Path(qor_runtime.__file__).resolve()
# Where each module lies below site-packages.
MODULE_DIRS = {"qor_spectral_core": ".", "qor_runtime": "qor_runtime", "qor_numpy._core": "qor_numpy"}
# Each module the list API brings, by name, and the extension of the package
# qor_numpy where NumPy is installed.
MODULES = {"qor_spectral_core": MODULE, "qor_runtime": RUNTIME_MODULE}
if importlib.util.find_spec("numpy") is not None:
    import qor_numpy._core

    MODULES["qor_numpy._core"] = Path(qor_numpy._core.__file__).resolve()
# All C++ of the modules, shared by them: beside the module, in a folder that
# is not a package, found through the module's run path.
LIBRARY_DIR = "qor_spectral_core.libs"
LIBRARY_NAME = "libqor_core.so"
LIBRARY = MODULE.parent / LIBRARY_DIR / LIBRARY_NAME
# The C entry points the library may export, one per module it serves.
INIT_FUNCTIONS = frozenset({"qor_spectral_core_init", "qor_runtime_init", "qor_numpy_init"})

# What a module may need from the system: the C library and its parts. The
# C++ runtime and libgcc are linked in; the interpreter's symbols come from
# the process that loads the module, never from a libpython.
C_RUNTIME = frozenset(
    {
        "libc.so.6",
        "libm.so.6",
        "ld-linux-x86-64.so.2",
        "libpthread.so.0",
        "libdl.so.2",
        "librt.so.1",
    }
)

# Every x86 fused multiply-add form (FMA3, FMA4 and their AVX-512 variants):
# vfmadd*, vfmsub*, vfnmadd*, vfnmsub*, vfmaddsub*, vfmsubadd*.
FMA_MNEMONIC = re.compile(r"vfn?m(?:add|sub)\w*")

SCALAR_DOUBLE_MNEMONIC = re.compile(r"v?(?:add|sub|mul|div)sd|vfn?m(?:add|sub)\d*sd")

INSTRUCTION_LINE = re.compile(r"^\s*[0-9a-f]+:\t(.*)$")


def binutils(tool: str, *args: str, target: Path = MODULE) -> str:
    path = shutil.which(tool)
    assert path, f"{tool} (binutils) is needed to inspect {target.name}"
    done = subprocess.run([path, *args, str(target)], check=True, capture_output=True, text=True)
    return done.stdout


def exports(target: Path) -> list[list[str]]:
    """The defined dynamic symbols as [type, name] pairs."""
    lines = binutils("nm", "-D", "--defined-only", target=target).splitlines()
    return [line.split()[-2:] for line in lines if line]


def dynamic(target: Path, tag: str) -> list[str]:
    """The values of one kind of dynamic-section entry (NEEDED, RUNPATH, ...)."""
    pattern = rf"\({tag}\)\s+[^\[]*\[([^\]]+)\]"
    return re.findall(pattern, binutils("readelf", "-dW", target=target))


def mnemonics() -> list[str]:
    """The instruction words (prefixes included) of the library's code: all of
    the modules' arithmetic is there."""
    words = []
    for line in binutils("objdump", "-d", "--no-show-raw-insn", target=LIBRARY).splitlines():
        match = INSTRUCTION_LINE.match(line)
        if match:
            # "lock cmpxchg %rdx,(%rdi)" -> "lock", "cmpxchg"; operands start
            # with %, $, a digit, ( or * and are cut off.
            for word in match.group(1).split():
                if not word[0].isalpha():
                    break
                words.append(word)
    return words


def test_module_is_the_installed_copy():
    paths = sysconfig.get_paths()
    site = {Path(paths[key]).resolve() for key in ("platlib", "purelib")}
    assert MODULE.parent in site, f"imported from {MODULE}, not from {sorted(map(str, site))}"
    assert RUNTIME_MODULE.parent == MODULE.parent / "qor_runtime", RUNTIME_MODULE


@pytest.mark.parametrize("name", MODULES)
def test_file_name_carries_the_running_interpreters_suffix(name):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert suffix.startswith(".cpython-") and not suffix.endswith(".abi3.so")
    stem = "__init__" if MODULE_DIRS[name] == name else name.rpartition(".")[2]
    assert MODULES[name].name == stem + suffix
    assert MODULES[name].parent == (MODULE.parent / MODULE_DIRS[name]).resolve()


@pytest.mark.parametrize("name", MODULES)
def test_exports_only_the_init_function(name):
    # A submodule's init function is named after its last component.
    assert exports(MODULES[name]) == [["T", f"PyInit_{name.rpartition('.')[2]}"]]


def test_library_exports_only_c_init_functions():
    defined = exports(LIBRARY)
    assert ["T", "qor_spectral_core_init"] in defined
    assert ["T", "qor_runtime_init"] in defined
    assert {kind for kind, _ in defined} == {"T"}, defined
    assert {name for _, name in defined} <= INIT_FUNCTIONS, defined


@pytest.mark.parametrize("name", MODULES)
def test_module_finds_the_library_through_its_run_path(name):
    module = MODULES[name]
    assert LIBRARY.is_file(), f"no {LIBRARY_NAME} beside {module.name}"
    # Not a package: nothing there can be imported by accident.
    assert not list(LIBRARY.parent.glob("*.py")) and not list(LIBRARY.parent.glob("*.cpython-*"))
    up = "" if MODULE_DIRS[name] == "." else "../"
    assert dynamic(module, "RUNPATH") + dynamic(module, "RPATH") == [f"$ORIGIN/{up}{LIBRARY_DIR}"]
    assert dynamic(LIBRARY, "SONAME") == [LIBRARY_NAME]
    assert LIBRARY_NAME in dynamic(module, "NEEDED")


@pytest.mark.parametrize(
    ("target", "allowed"),
    [
        *((module, C_RUNTIME | {LIBRARY_NAME}) for module in MODULES.values()),
        (LIBRARY, C_RUNTIME),
    ],
)
def test_needs_only_the_c_runtime(target, allowed):
    needed = dynamic(target, "NEEDED")
    # Each needs something; finding it shows the listing was read at all.
    assert needed
    extra = sorted(set(needed) - allowed)
    assert not extra, f"links against {extra} (libpython, libstdc++ and libgcc_s are not allowed)"


@pytest.mark.parametrize("target", [*MODULES.values(), LIBRARY])
def test_stack_is_not_executable(target):
    # A loader that refuses executable stacks would refuse the module.
    stack = [
        line.split()
        for line in binutils("readelf", "-lW", target=target).splitlines()
        if "GNU_STACK" in line
    ]
    assert len(stack) == 1
    flags = stack[0][-2]
    assert "E" not in flags, f"GNU_STACK flags {flags!r}"


def test_code_has_no_fused_multiply_add():
    words = mnemonics()
    # The module does scalar double arithmetic (SSE2 or VEX forms); seeing it
    # shows the disassembly was read, so finding no FMA means something.
    assert any(SCALAR_DOUBLE_MNEMONIC.fullmatch(word) for word in words)
    fused = sorted({word for word in words if FMA_MNEMONIC.fullmatch(word)})
    assert not fused, f"fused multiply-add instructions in {LIBRARY.name}: {fused}"


# The element-parallel kernels' functions, by their demangled names: each route's build of the
# octonion product, the sums of squares and the laid-out geometric products, and the scalar forms
# the list API calls.
LANE_FUNCTIONS = {
    "octonion product, AVX2": "qor::octonion::detail::product_avx2(",
    "octonion product, scalar": "qor::octonion::products(",
    "octonion product, one pair": "qor::octonion::product_full(",
    "sums of squares, AVX2": "qor::squares::detail::sums_avx2(",
    "sums of squares, scalar": "qor::squares::sums_of_squares(",
    "small geometric products, AVX2": "void qor::clifford::(anonymous namespace)::pairs_avx2<",
    "small geometric products, scalar": "void qor::clifford::(anonymous namespace)::pairs_scalar<",
    # The larger laid-out algebras, each size on its own: their terms are in loops of their own.
    **{
        f"Cl({m}) geometric products, {route}": (
            f"void qor::clifford::(anonymous namespace)::pairs_{kind}<{1 << m}ul>("
        )
        for m in (6, 7, 8)
        for route, kind in (("AVX2", "avx2"), ("scalar", "scalar"))
    },
}
FUNCTION_LINE = re.compile(r"^[0-9a-f]+ <(.*)>:$")


def function_mnemonics() -> dict[str, list[str]]:
    """Each function's instruction words with their operands, by demangled name."""
    found: dict[str, list[str]] = {}
    current = None
    for line in binutils("objdump", "-d", "-C", "--no-show-raw-insn", target=LIBRARY).splitlines():
        header = FUNCTION_LINE.match(line)
        if header:
            current = found.setdefault(header.group(1), [])
            continue
        match = INSTRUCTION_LINE.match(line)
        if match and current is not None:
            current.append(match.group(1))
    return found


@pytest.fixture(scope="module")
def functions():
    return function_mnemonics()


@pytest.mark.parametrize("label", LANE_FUNCTIONS)
def test_lane_kernels_multiply_and_add_without_fusing(functions, label):
    prefix = LANE_FUNCTIONS[label]
    bodies = [body for name, body in functions.items() if name.startswith(prefix)]
    assert bodies, f"no function {prefix}... in {LIBRARY.name}"
    instructions = [i for body in bodies for i in body]
    words = {i.split()[0] for i in instructions}
    # Their products and sums are there, so finding no FMA among them means something.
    assert words & {"mulsd", "vmulsd", "mulpd", "vmulpd"}, sorted(words)
    assert words & {"addsd", "vaddsd", "addpd", "vaddpd"}, sorted(words)
    fused = sorted(w for w in words if FMA_MNEMONIC.fullmatch(w))
    assert not fused, f"{label}: {fused}"
    if "AVX2" in label:
        # Four lanes at a time: the products run on 256-bit registers.
        assert any(i.startswith("vmulpd") and "%ymm" in i for i in instructions), label


# A VEX-encoded instruction: v + a mnemonic on xmm or ymm registers (baseline x86-64 code has none).
VEX_INSTRUCTION = re.compile(r"v[a-z0-9]+\s.*%[xy]mm")


def test_vex_code_is_only_in_the_avx2_routes(functions):
    # Code built for AVX2 must run only once the processor is known to have it: in the routes'
    # own functions, never in a copy of a shared inline function that a baseline caller could
    # reach instead of its own build.
    vex = {
        name: [i for i in body if VEX_INSTRUCTION.match(i)]
        for name, body in functions.items()
    }
    vex = {name: found for name, found in vex.items() if found}
    # The routes are there and were recognised, so finding no other function means something.
    assert any("product_avx2(" in name for name in vex), sorted(vex)
    outside = sorted(name for name in vex if "avx2" not in name)
    assert not outside, f"VEX code outside the AVX2 routes: {outside[:5]}"


def test_every_build_has_the_avx2_route():
    import qor_numpy

    assert qor_numpy._kernel_routes == ("scalar", "avx2")


@pytest.mark.parametrize(
    ("operands", "operation", "expected"),
    [
        # A subnormal input read as zero (DAZ) would give 0x0p+0.
        (("0x0.0000000000001p-1022", "0x1p+0"), "mul", "0x0.0000000000001p-1022"),
        # A subnormal result flushed to zero (FTZ) would give 0x0p+0.
        (("0x1p-1022", "0x1p+1"), "div", "0x0.8000000000000p-1022"),
        (("0x1.8p-1022", "0x1p-1022"), "sub", "0x0.8000000000000p-1022"),
    ],
)
def test_import_keeps_gradual_underflow(operands, operation, expected):
    # A module linked with fast-math switches the importing thread's FPU to
    # flush subnormals on load; this runs after that import, on that thread.
    a, b = (float.fromhex(x) for x in operands)
    result = {"mul": a * b, "div": a / b, "sub": a - b}[operation]
    assert result.hex() == expected


# ---------------------------------------------------------------------------
# The layers of src/: kernels, runtime and the batch maps over the kernels are
# plain C++ that the native drivers build without Python; only the boundaries
# (src/python, src/numpy) and the commons beneath them (src/boundary) see the
# interpreter. The boundaries stand side by side: neither includes the other.

SRC = Path(__file__).resolve().parents[1] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
BOUNDARIES = ("python", "numpy")
COMMONS = "boundary"
LOWER_LAYERS = ("kernels", "runtime", "bodies")


def included_folders(source: Path, folders, src: Path = SRC) -> list[str]:
    """The includes of `source` that resolve into one of `folders` of src/."""
    found = []
    for _, name in INCLUDE.findall(source.read_text(encoding="utf-8")):
        # Quoted names resolve beside the file or from src/ (the include root).
        for candidate in (source.parent / name, src / name):
            resolved = candidate.resolve()
            if any(resolved.is_relative_to((src / f).resolve()) for f in folders):
                found.append(name)
                break
    return found


def forbidden_includes(source: Path, src: Path = SRC) -> list[str]:
    """The includes of `source` that reach the interpreter, NumPy, a boundary or the commons."""
    found = [
        name
        for _, name in INCLUDE.findall(source.read_text(encoding="utf-8"))
        if name == "Python.h" or name.split("/")[0] == "numpy"
    ]
    return found + included_folders(source, (*BOUNDARIES, COMMONS), src)


def sources_of(folder: Path) -> list[Path]:
    sources = sorted(p for p in folder.rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))
    # Reading nothing would pass anything.
    assert sources and any(INCLUDE.search(p.read_text(encoding="utf-8")) for p in sources)
    return sources


@pytest.mark.parametrize(
    ("line", "bad"),
    [
        ("#include <Python.h>", True),
        ("#  include <numpy/arrayobject.h>", True),
        ('#include "python/ref.hpp"', True),
        ('#include "boundary/ref.hpp"', True),
        ('#include "../../numpy/loops.hpp"', True),
        ('#include "runtime/checked.hpp"', False),
        ('#include "bodies/bodies.hpp"', False),
        ("#include <span>", False),
    ],
)
def test_include_check_recognises_boundary_headers(tmp_path, line, bad):
    (tmp_path / "kernels" / "add").mkdir(parents=True)
    source = tmp_path / "kernels" / "add" / "add.cpp"
    source.write_text(f"// a kernel\n{line}\nint x;\n")
    assert bool(forbidden_includes(source, tmp_path)) == bad


@pytest.mark.parametrize("layer", LOWER_LAYERS)
def test_lower_layers_include_no_interpreter_numpy_or_boundary_header(layer):
    bad = {str(p.relative_to(SRC)): forbidden_includes(p) for p in sources_of(SRC / layer)}
    assert not {k: v for k, v in bad.items() if v}


@pytest.mark.parametrize(
    ("folder", "others"),
    [(b, tuple(o for o in BOUNDARIES if o != b)) for b in BOUNDARIES]
    + [(COMMONS, BOUNDARIES)]
    # The module qor_runtime stands on the list API's boundary alone.
    + [("qor_runtime", ("numpy",))],
)
def test_no_boundary_includes_another_and_the_commons_includes_none(folder, others):
    bad = {str(p.relative_to(SRC)): included_folders(p, others) for p in sources_of(SRC / folder)}
    assert not {k: v for k, v in bad.items() if v}


@pytest.mark.parametrize(
    ("line", "bad"),
    [
        ('#include "python/guard.hpp"', True),
        ('#include "../python/guard.hpp"', True),
        ('#include "boundary/ref.hpp"', False),
        ('#include "numpy/loop.hpp"', False),
    ],
)
def test_boundary_check_recognises_the_other_boundary(tmp_path, line, bad):
    (tmp_path / "numpy").mkdir()
    source = tmp_path / "numpy" / "module.cpp"
    source.write_text(f"// a loop\n{line}\nint x;\n")
    assert bool(included_folders(source, ("python",), tmp_path)) == bad


def test_exp_and_log_are_the_c_librarys_own():
    # The spectral flow's bits are those of the C library's exp and log: they
    # must be imported from libm, never linked in from a compiler's runtime
    # (which zig's, for one, would offer; the library keeps its symbol table,
    # so a private copy would show there).
    imported = {}
    for line in binutils("objdump", "-T", target=LIBRARY).splitlines():
        fields = line.split()
        if "*UND*" in fields and fields[-1] in ("exp", "log"):
            imported[fields[-1]] = fields[-2]
    assert sorted(imported) == ["exp", "log"], imported
    assert all(re.fullmatch(r"\(GLIBC_2\.[0-9.]+\)", v) for v in imported.values()), imported
    defined = binutils("nm", "--defined-only", target=LIBRARY).split()
    assert "exp" not in defined and "log" not in defined
    # The symbol table is there (the report's backtraces name functions from it).
    assert any(name.startswith("_ZN3qor") for name in defined)
