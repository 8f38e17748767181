"""Properties of the extension module as installed: where it is loaded from,
its file name, what it exports and links against, and its floating-point
code. Read with binutils from the file the interpreter actually imported."""

import re
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

import qor_spectral_core

MODULE = Path(qor_spectral_core.__file__).resolve()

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


def binutils(tool: str, *args: str) -> str:
    path = shutil.which(tool)
    assert path, f"{tool} (binutils) is needed to inspect {MODULE.name}"
    done = subprocess.run([path, *args, str(MODULE)], check=True, capture_output=True, text=True)
    return done.stdout


def mnemonics() -> list[str]:
    """The instruction words (prefixes included) of the module's code."""
    words = []
    for line in binutils("objdump", "-d", "--no-show-raw-insn").splitlines():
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


def test_file_name_carries_the_running_interpreters_suffix():
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert suffix.startswith(".cpython-") and not suffix.endswith(".abi3.so")
    assert MODULE.name == "qor_spectral_core" + suffix


def test_exports_only_the_init_function():
    defined = [
        line.split()[-2:] for line in binutils("nm", "-D", "--defined-only").splitlines() if line
    ]
    assert defined == [["T", "PyInit_qor_spectral_core"]]


def test_needs_only_the_c_runtime():
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", binutils("readelf", "-dW"))
    # libc is always needed; finding it shows the listing was read at all.
    assert "libc.so.6" in needed
    extra = sorted(set(needed) - C_RUNTIME)
    assert not extra, f"links against {extra} (libpython, libstdc++ and libgcc_s are not allowed)"


def test_stack_is_not_executable():
    # A loader that refuses executable stacks would refuse the module.
    stack = [
        line.split() for line in binutils("readelf", "-lW").splitlines() if "GNU_STACK" in line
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
    assert not fused, f"fused multiply-add instructions in the module: {fused}"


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
