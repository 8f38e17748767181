"""The native test drivers of tests/native, built by the project's CMake
(-DQOR_NATIVE_TESTS=ON, without Python) into build/native/, so that they get
the very compile options the module gets. Configure and build run once per
test session and file; the second and later builds find nothing to do."""

import json
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "native"
GXX = shutil.which("g++")


def _tool(name):
    # The venv of scripts/qor has cmake and ninja beside its interpreter,
    # which need not be on PATH.
    here = Path(sys.executable).parent / name
    return str(here) if here.exists() else shutil.which(name)


CMAKE = _tool("cmake")
NINJA = _tool("ninja")

skip_without_tools = pytest.mark.skipif(
    GXX is None or CMAKE is None, reason="g++ and cmake are needed to build the native drivers"
)


def _run(args, cwd, timeout):
    done = subprocess.run(
        [str(a) for a in args], cwd=cwd, capture_output=True, text=True, timeout=timeout
    )
    assert done.returncode == 0, f"{args}\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"


def tsan_usable(scratch):
    """Whether ThreadSanitizer can build and run a threaded program here."""
    probe = scratch / "probe.cpp"
    probe.write_text("#include <thread>\nint main() { std::thread([] {}).join(); }\n")
    exe = scratch / "probe"
    built = subprocess.run(
        [GXX, "-fsanitize=thread", "-pthread", str(probe), "-o", str(exe)],
        capture_output=True,
        timeout=300,
    )
    return built.returncode == 0 and subprocess.run([exe], capture_output=True).returncode == 0


class Drivers:
    """The build directory, its compile commands and the built binaries."""

    def __init__(self, build, tsan):
        self.build = build
        self.tsan = tsan

    def binary(self, name):
        path = self.build / name
        assert path.is_file(), f"{name} was not built in {self.build}"
        return path

    def compile_commands(self, source):
        """Every compile command of `source` (a path under the repository), as argument lists."""
        commands = json.loads((self.build / "compile_commands.json").read_text())
        found = [
            c.get("arguments") or shlex.split(c["command"])
            for c in commands
            if Path(c["file"]).resolve() == (ROOT / source).resolve()
        ]
        assert found, f"{source} is not compiled in {self.build}"
        return found


def _configure(build_dir, *options):
    """Configures the project's CMake build in build_dir, Release with compile
    commands exported, with the given -D options."""
    generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}"] if NINJA else []
    _run(
        [
            CMAKE,
            "-S",
            ROOT,
            "-B",
            build_dir,
            *generator,
            *options,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
        ],
        ROOT,
        600,
    )


def build(scratch):
    """Configures (once) and builds every driver; returns Drivers."""
    tsan = tsan_usable(scratch)
    _configure(
        BUILD,
        "-DQOR_PYTHON_MODULES=OFF",
        "-DQOR_NATIVE_TESTS=ON",
        f"-DQOR_NATIVE_TSAN={'ON' if tsan else 'OFF'}",
    )
    _run([CMAKE, "--build", BUILD], ROOT, 1800)
    return Drivers(BUILD, tsan)


def configure_modules():
    """Configures (without building) the extension modules' library for this
    interpreter and its NumPy, afresh; returns Drivers for its compile commands."""
    import numpy

    build = ROOT / "build" / f"native-modules-{sys.implementation.cache_tag}"
    # A cache from another interpreter or NumPy would keep their paths.
    (build / "CMakeCache.txt").unlink(missing_ok=True)
    _configure(
        build,
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-DQOR_NUMPY_INCLUDE={numpy.get_include()}",
    )
    return Drivers(build, False)
