"""The kernels checked natively, without the Python boundary.

Builds the octonion/flow/lattice driver and the geometric-product
differential driver (every fast route against the plain documented order,
bit for bit) with the module's own floating-point flags, and runs them.
"""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
NATIVE = ROOT / "tests" / "native"
GXX = shutil.which("g++")

pytestmark = pytest.mark.skipif(GXX is None, reason="g++ is not installed")

FLAGS = ["-std=c++20", "-O2", "-pthread", "-ffp-contract=off", "-fno-fast-math",
         "-Wall", "-Wextra", "-Wshadow", "-Werror", f"-I{SRC}"]

DRIVERS = {
    "kernels": (
        ["kernels_test.cpp"],
        ["kernels/octonion/octonion.cpp", "kernels/spectral/spectral.cpp", "kernels/lattice/lattice.cpp",
         "python/bodies/octonion.cpp", "python/bodies/spectral.cpp", "python/bodies/lattice.cpp",
         "runtime/pool.cpp", "runtime/thread_count.cpp"],
        [],
    ),
    # A few thousand random cases keep the run short; the driver takes more by hand.
    "clifford": (
        ["clifford_diff.cpp"],
        ["kernels/clifford/clifford.cpp", "kernels/clifford/dispatch.cpp", "kernels/clifford/metric.cpp",
         "python/bodies/clifford.cpp", "runtime/pool.cpp", "runtime/thread_count.cpp"],
        ["3000", "11"],
    ),
}


@pytest.mark.parametrize("name", sorted(DRIVERS))
def test_native_driver_passes(name, tmp_path):
    drivers, sources, args = DRIVERS[name]
    exe = tmp_path / name
    build = subprocess.run(
        [GXX, *FLAGS, *(str(NATIVE / d) for d in drivers), *(str(SRC / s) for s in sources),
         "-o", str(exe)],
        capture_output=True, text=True, timeout=900,
    )
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe), *args], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    # The driver ends with its own count; a driver that checked nothing fails here.
    summary = re.search(r"^(\d+) passed, 0 failed", run.stdout, re.MULTILINE)
    assert summary and int(summary.group(1)) > 100, run.stdout[-2000:]
