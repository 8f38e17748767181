"""The worker pool, the ordered map, parallel_for and add_n, checked natively.

Builds tests/native/pool_test.cpp with the runtime and kernels through the
project's CMake (plain and under ThreadSanitizer) and runs each of its groups in a fresh process, since the
pool is created once per process and its size is read from the environment.
"""

import os
import subprocess
import sys

import pytest

import native_drivers
from support import native_build_lock

pytestmark = [native_drivers.skip_without_tools, pytest.mark.native, pytest.mark.concurrency]

VARIANTS = {"plain": "", "tsan": "_tsan"}


class _Builds:
    def __init__(self, drivers):
        self._drivers = drivers

    def get(self, variant):
        if variant == "tsan" and not self._drivers.tsan:
            pytest.skip("ThreadSanitizer is not usable here")
        suffix = VARIANTS[variant]
        return (
            self._drivers.binary(f"pool_test{suffix}"),
            self._drivers.binary(f"pthread_create_shim{suffix}.so"),
        )


@pytest.fixture(scope="session")
def builds(tmp_path_factory):
    with native_build_lock():
        return _Builds(native_drivers.build(tmp_path_factory.mktemp("native")))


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


@pytest.mark.parametrize("failing_thread", ["1", "3", "4"])
def test_worker_that_starts_without_memory_fails_creation(builds, failing_thread):
    # Plain build only: ThreadSanitizer's allocator takes the shim's place.
    driver, shim = builds.get("plain")
    run_group(
        driver, "start-fail", failing_thread, env={"QOR_NUM_THREADS": "4"}, preload=shim
    )


# The module is a loaded library, so the C library allocates a worker's
# thread-locals in it when the worker first runs, and ends the process with
# status 127 if it cannot. A worker that meets no memory there must fail the
# pool's creation instead, in the first batch call, and every later one.
_START_WITHOUT_MEMORY = r"""
import ctypes, glob, importlib.util, os, sys
# A sanitizer build of the module needs its runtime loaded first, which this
# session does not preload (ASan ends the process at load, TSan fails the
# import), and its allocator would take the shim's place anyway: look at the
# files before loading them.
origin = importlib.util.find_spec("qor_spectral_core").origin
folder = os.path.join(os.path.dirname(origin), "qor_spectral_core.libs")
for path in [origin, *glob.glob(os.path.join(folder, "*.so*"))]:
    with open(path, "rb") as f:
        code = f.read()
    if b"__asan_init" in code or b"__tsan_init" in code:
        print("SKIP: a sanitizer build of the module:", path)
        sys.exit(0)
import qor_spectral_core as q
shim = ctypes.CDLL(None)
if not shim.qor_shim_malloc_interposed():
    print("SKIP: another allocator is interposed")
    sys.exit(0)
shim.qor_shim_fail_thread_malloc(2)
messages = []
for call in (lambda: q.add_n([1.0, 2.0], [3.0, 4.0]), lambda: q.add_n([1.0, 2.0], [3.0, 4.0]),
             lambda: q.add_n([], []), lambda: q.octonion_mul_n([[1.0] * 8] * 3, [[2.0] * 8] * 3)):
    try:
        call()
        messages.append(None)
    except BaseException as e:
        messages.append((type(e).__name__, str(e)))
print(repr(messages))
print("starts", shim.qor_shim_pthread_create_calls())
"""


def test_module_worker_without_memory_for_its_thread_state(builds):
    _, shim = builds.get("plain")
    environment = {k: v for k, v in os.environ.items() if k != "QOR_NUM_THREADS"}
    # A sanitizer runtime preloaded for the suite stays first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    environment.update(QOR_NUM_THREADS="4", LD_PRELOAD=preload)
    done = subprocess.run(
        [sys.executable, "-c", _START_WITHOUT_MEMORY],
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )
    report = f"status {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    if done.stdout.startswith("SKIP"):
        pytest.skip(done.stdout.strip())
    assert done.returncode == 0, report
    assert "thread-local data" not in done.stderr, report
    lines = done.stdout.splitlines()
    expected = (
        "FaultException",
        "The global thread pool has not been initialized.: "
        "worker thread 2 of 4 could not allocate its thread-local storage",
    )
    assert lines[0] == repr([expected] * 4), report
    # Created once: no retry starts threads again.
    assert lines[1] == "starts 4", report
