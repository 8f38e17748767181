"""The worker pool, the ordered map, parallel_for and add_n, checked natively.

Compiles tests/native/pool_test.cpp with the pool sources (plain and under
ThreadSanitizer) and runs each of its groups in a fresh process, since the
pool is created once per process and its size is read from the environment.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
NATIVE = ROOT / "tests" / "native"
GXX = shutil.which("g++")

pytestmark = pytest.mark.skipif(GXX is None, reason="g++ is not installed")

FLAGS = [
    "-std=c++20",
    "-O1",
    "-pthread",
    "-ffp-contract=off",
    "-Wall",
    "-Wextra",
    "-Wshadow",
    "-Werror",
    f"-I{SRC}",
]
VARIANTS = {"plain": [], "tsan": ["-fsanitize=thread", "-g"]}


def _compile(args, cwd):
    done = subprocess.run([GXX, *args], cwd=cwd, capture_output=True, text=True, timeout=600)
    return done.returncode, done.stderr


class _Builds:
    def __init__(self, tmp_path_factory):
        self._factory = tmp_path_factory
        self._built = {}

    def get(self, variant):
        if variant not in self._built:
            self._built[variant] = self._build(variant)
        driver, shim, reason = self._built[variant]
        if reason:
            pytest.skip(reason)
        return driver, shim

    def _build(self, variant):
        out = self._factory.mktemp(f"pool_{variant}")
        extra = VARIANTS[variant]
        if variant == "tsan":
            probe = out / "probe.cpp"
            probe.write_text("#include <thread>\nint main() { std::thread([] {}).join(); }\n")
            rc, _ = _compile([*extra, "-pthread", str(probe), "-o", str(out / "probe")], out)
            if rc != 0 or subprocess.run([out / "probe"], capture_output=True).returncode != 0:
                return None, None, "ThreadSanitizer is not usable here"
        driver = out / "pool_test"
        rc, err = _compile(
            [
                *FLAGS,
                *extra,
                str(NATIVE / "pool_test.cpp"),
                str(SRC / "runtime" / "pool.cpp"),
                str(SRC / "runtime" / "thread_count.cpp"),
                str(SRC / "python" / "bodies" / "add.cpp"),
                "-o",
                str(driver),
                "-ldl",
            ],
            out,
        )
        assert rc == 0, err
        shim = out / "pthread_create_shim.so"
        rc, err = _compile(
            [
                *FLAGS,
                *extra,
                "-shared",
                "-fPIC",
                str(NATIVE / "pthread_create_shim.cpp"),
                "-o",
                str(shim),
                "-ldl",
            ],
            out,
        )
        assert rc == 0, err
        return driver, shim, None


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    return _Builds(tmp_path_factory)


def run_group(driver, *args, env=None, preload=None):
    environment = {k: v for k, v in os.environ.items() if k != "QOR_NUM_THREADS"}
    environment.update(env or {})
    environment["TSAN_OPTIONS"] = "halt_on_error=1"
    if preload is not None:
        environment["LD_PRELOAD"] = str(preload)
    done = subprocess.run(
        [driver, *args], env=environment, capture_output=True, text=True, timeout=600
    )
    report = f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    assert done.returncode == 0, report
    assert "ThreadSanitizer" not in done.stderr, report
    assert done.stdout.rstrip().endswith(" 0 failed"), report
    return done


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize(
    ("env_value", "expected"),
    [
        ("1", "1"),
        ("2", "2"),
        ("3", "3"),
        ("8", "8"),
        ("16", "16"),
        (None, "default"),
        ("0", "default"),
        ("many", "default"),
    ],
)
def test_map_ordering_failures_and_add_n(builds, variant, env_value, expected):
    driver, _ = builds.get(variant)
    env = {} if env_value is None else {"QOR_NUM_THREADS": env_value}
    run_group(driver, "map", expected, env=env)


@pytest.mark.parametrize("variant", VARIANTS)
def test_default_thread_count_on_fake_cgroup_trees(builds, variant):
    driver, _ = builds.get(variant)
    run_group(driver, "cgroup")


@pytest.mark.parametrize("threads", ["1", "4"])
def test_forked_child_gets_a_fresh_pool(builds, threads):
    # Plain build only: ThreadSanitizer cannot start threads in the child of
    # a multi-threaded process, which is exactly what this checks.
    driver, _ = builds.get("plain")
    run_group(driver, "fork", env={"QOR_NUM_THREADS": threads})


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("failing_thread", ["1", "3", "4"])
def test_pool_creation_failure_is_permanent(builds, variant, failing_thread):
    driver, shim = builds.get(variant)
    run_group(
        driver, "create-fail", failing_thread, env={"QOR_NUM_THREADS": "4"}, preload=shim
    )
