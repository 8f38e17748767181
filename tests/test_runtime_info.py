"""What qor_runtime tells about the install: the package version (the same in
every module and the metadata), how many workers the pool has or will have
and why, without starting it, and `python -m qor_runtime`, the report for a
bug: version, workers and their source, the instruction set the kernels
chose, the build."""

import importlib.metadata
import json
import os
import pickle
import platform
import subprocess
import sys

import pytest

# A child's worker count, its threads before and after asking, and after a
# batch call: asking must start nothing.
WORKERS = """
import json, os
import qor_runtime, qor_spectral_core as q
def threads():
    return len(os.listdir("/proc/self/task"))
before = threads()
asked = tuple(qor_runtime.worker_count())
after_asking = threads()
q.add_n([1.0] * 64, [2.0] * 64)
started = tuple(qor_runtime.worker_count())
os.environ["QOR_NUM_THREADS"] = "7"  # too late: the pool is running
later = tuple(qor_runtime.worker_count())
print(json.dumps({"asked": asked, "started": started, "later": later,
                  "new_threads": after_asking - before, "pool": threads() - after_asking}))
"""


def child(run_python, code, **env):
    done = run_python(code, **env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def runtime(q):
    import qor_runtime

    return qor_runtime


def test_one_version_everywhere(runtime):
    version = importlib.metadata.version("qor_spectral_core")
    assert runtime.__version__ == version
    qn = pytest.importorskip("qor_numpy")
    assert qn.__version__ == version


def test_the_count_from_the_environment_is_the_pool_that_starts(run_python):
    got = child(run_python, WORKERS, QOR_NUM_THREADS="3")
    assert got["asked"] == [3, "environment", False]
    assert got["new_threads"] == 0
    assert got["started"] == [3, "environment", True]
    assert got["pool"] == 3
    assert got["later"] == [3, "environment", True]


@pytest.mark.parametrize("value", [None, "0", "-2", "abc", " 4"])
def test_without_a_usable_setting_the_count_is_the_usable_cpus(run_python, value):
    got = child(run_python, WORKERS, QOR_NUM_THREADS=value)
    count, source, started = got["asked"]
    assert source in ("affinity", "quota") and started is False
    cpus = len(os.sched_getaffinity(0))
    if source == "affinity":
        assert count == cpus
    else:
        assert 1 <= count < cpus
    assert got["started"] == [count, source, True]
    assert got["pool"] == count


def test_a_single_cpu_affinity_gives_one_worker(run_python):
    code = "import os\nos.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n" + WORKERS
    got = child(run_python, code, QOR_NUM_THREADS=None)
    assert got["asked"] == [1, "affinity", False]
    assert got["started"] == [1, "affinity", True]


def test_the_count_is_a_named_tuple_that_pickles(runtime):
    count = runtime.worker_count()
    assert type(count) is runtime.WorkerCount
    assert type(count).__module__ == "qor_runtime"
    assert (count.threads, count.source, count.started) == tuple(count)
    assert isinstance(count.threads, int) and count.threads >= 1
    assert pickle.loads(pickle.dumps(count)) == count
    assert "worker_count" in runtime.__all__ and "WorkerCount" in runtime.__all__


def cpu_has_avx2_and_popcnt():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                return {"avx2", "popcnt"} <= flags
    return False


def test_the_build_and_the_chosen_instruction_set(runtime):
    build = runtime._build()
    assert set(build) == {"compiler", "glibc", "instruction_set"}
    # The kernels take the vector route wherever the processor (and the
    # kernel, which /proc/cpuinfo reflects) offers it.
    assert build["instruction_set"] == ("avx2" if cpu_has_avx2_and_popcnt() else "portable")
    assert build["compiler"].split()[0] in ("GCC", "clang")
    major, minor = map(int, build["glibc"].split("."))
    if os.environ.get("QOR_RELEASE_WHEEL"):
        assert (major, minor) == (2, 28)  # the release toolchain's headers
    else:
        # A developer build is made against this machine's C library.
        running = tuple(map(int, platform.libc_ver()[1].split(".")[:2]))
        assert (major, minor) == running


def run_main(q, *args, **env):
    full = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(q.__file__))
    full["PYTHONPATH"] = os.pathsep.join(filter(None, (module_dir, full.get("PYTHONPATH"))))
    full.update(env)
    return subprocess.run(
        [sys.executable, "-m", "qor_runtime", *args],
        env=full,
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
        timeout=120,
    )


def test_python_m_qor_runtime_prints_the_report(q, runtime):
    done = run_main(q, QOR_NUM_THREADS="5")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    build = runtime._build()
    assert lines[0] == f"qor_spectral_core {runtime.__version__}"
    assert lines[1] == "workers: 5 (environment: QOR_NUM_THREADS; pool not started yet)"
    assert lines[2] == f"instruction set: {build['instruction_set']}"
    assert lines[3] == f"build: {build['compiler']}, for glibc {build['glibc']} and later"
    assert lines[4].startswith(f"python: CPython {platform.python_version()} ")
    assert lines[5].startswith(f"system: Linux {platform.release()} x86_64, glibc ")
    assert lines[6].startswith(("qor_numpy: with NumPy ", "qor_numpy: unavailable"))
    assert len(lines) == 7


@pytest.mark.parametrize(
    ("args", "status", "stream", "text"),
    [
        (["--help"], 0, "stdout", "python -m qor_runtime: what a bug report needs"),
        (["-h"], 0, "stdout", "Starts no pool."),
        (["--verbose"], 2, "stderr", "takes no arguments (see --help), not '--verbose'"),
    ],
)
def test_python_m_qor_runtime_arguments(q, args, status, stream, text):
    done = run_main(q, *args)
    assert done.returncode == status
    assert text in getattr(done, stream)
