"""The kernels checked natively, without the Python boundary.

Builds the octonion/flow/lattice driver and the geometric-product
differential driver (every fast route against the plain documented order,
bit for bit) with the module's own compile options, through the project's
CMake, and runs them.
"""

import re
import subprocess

import pytest

import native_drivers

pytestmark = native_drivers.skip_without_tools

DRIVERS = {
    "kernels_test": [],
    # A few thousand random cases keep the run short; the driver takes more by hand.
    "clifford_diff": ["3000", "11"],
}


@pytest.fixture(scope="session")
def drivers(tmp_path_factory):
    return native_drivers.build(tmp_path_factory.mktemp("native"))


@pytest.mark.parametrize("name", sorted(DRIVERS))
def test_native_driver_passes(drivers, name):
    run = subprocess.run(
        [drivers.binary(name), *DRIVERS[name]], capture_output=True, text=True, timeout=600
    )
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    # The driver ends with its own count; a driver that checked nothing fails here.
    summary = re.search(r"^(\d+) passed, 0 failed", run.stdout, re.MULTILINE)
    assert summary and int(summary.group(1)) > 100, run.stdout[-2000:]


@pytest.mark.parametrize(
    "source",
    ["tests/native/kernels_test.cpp", "tests/native/clifford_diff.cpp", "tests/native/pool_test.cpp"],
)
def test_drivers_compile_with_the_modules_floating_point_options(drivers, source):
    for args in drivers.compile_commands(source):
        assert "-ffp-contract=off" in args and "-fno-fast-math" in args, args
        assert not {"-ffast-math", "-Ofast", "-ffp-contract=fast"} & set(args), args


def test_only_the_add_kernel_assumes_no_traps(drivers):
    src = native_drivers.ROOT / "src"
    # The drivers compile the engine; the modules' library compiles it too,
    # with both boundaries.
    engine = sorted([*(src / "kernels").rglob("*.cpp"), *(src / "batch").glob("*.cpp")])
    boundaries = sorted(p for b in ("boundary", "python", "numpy") for p in (src / b).glob("*.cpp"))
    add = [s for s in engine + boundaries if s.parent.name == "add" or s.name == "add.cpp"]
    assert src / "numpy" / "add.cpp" in add and len(add) < len(engine + boundaries)
    modules = native_drivers.configure_modules()
    for source in engine + boundaries:
        relative = source.relative_to(native_drivers.ROOT)
        builds = [drivers, modules] if source in engine else [modules]
        for build in builds:
            for args in build.compile_commands(relative):
                assert ("-fno-trapping-math" in args) == (source in add), (relative, args)
