"""The worker pool, the ordered map, parallel_for and add_n, checked natively.

Builds tests/native/pool_test.cpp with the runtime and kernels through the
project's CMake (plain and under ThreadSanitizer) and runs each of its groups in a fresh process, since the
pool is created once per process and its size is read from the environment.
"""

import os
import subprocess

import pytest

import native_drivers

pytestmark = native_drivers.skip_without_tools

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
