"""Shared fixtures: the module under test (and `impl`, the model or the module), the check
for its internal failures, and fresh interpreters for what a process decides only once."""

import contextlib
import json
import math
import os
import subprocess
import sys

import pytest

import reference
from support import SPECIAL_DOUBLES


@pytest.fixture(scope="session")
def q():
    """The native module; tests that need it are skipped until it is installed."""
    return pytest.importorskip("qor_spectral_core")


@pytest.fixture(params=["reference", "module"])
def impl(request):
    """The pure-Python model, then the native module: a test that takes `impl`
    states a behaviour both must show, through the functions' shared names."""
    if request.param == "reference":
        return reference
    return request.getfixturevalue("q")


@pytest.fixture
def fault():
    """fault(message): a context that expects the module's FaultException with that text.

    The class, qor_runtime.FaultException, derives from BaseException; it is
    recognised here by its name.
    """

    @contextlib.contextmanager
    def expect(message):
        with pytest.raises(BaseException) as info:
            yield info
        assert type(info.value).__name__ == "FaultException", repr(info.value)
        assert str(info.value) == message

    return expect


FINITE_SPECIAL_DOUBLES = tuple(x for x in SPECIAL_DOUBLES if math.isfinite(x))


def _random_double(rng, zero_share=0.3, finite=False):
    r = rng.random()
    if r < zero_share:
        return rng.choice((0.0, -0.0))
    if r < zero_share + 0.2:
        return rng.choice(FINITE_SPECIAL_DOUBLES if finite else SPECIAL_DOUBLES)
    if r < zero_share + 0.45:
        return rng.uniform(-10.0, 10.0)
    # Any exponent, down into the subnormals.
    return rng.uniform(-1.0, 1.0) * 2.0 ** rng.randint(-1074, 1023)


@pytest.fixture
def random_double():
    """random_double(rng, zero_share=0.3, finite=False) -> a float that hits edge cases often."""
    return _random_double


@pytest.fixture
def run_python(q):
    """run_python(code, **env) -> CompletedProcess: `code` in a fresh interpreter.

    Things that are decided once per process (the first failure report, the
    owning interpreter, when FaultException comes to exist) can only be seen
    from a new process. The child is this interpreter, with this environment,
    and finds the very module file this session imported. QOR_BACKTRACE is
    unset unless given; a keyword set to None removes that variable.
    """
    module_dir = os.path.dirname(os.path.abspath(q.__file__))

    def run(code, **env_changes):
        env = dict(os.environ)
        env.pop("QOR_BACKTRACE", None)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, (module_dir, env.get("PYTHONPATH"))))
        for name, value in env_changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        # Finds, without loading, the module file under test.
        check = (
            "import importlib.util\n"
            f"assert importlib.util.find_spec('qor_spectral_core').origin == {q.__file__!r}\n"
        )
        return subprocess.run(
            [sys.executable, "-c", check + code],
            env=env,
            capture_output=True,
            encoding="utf-8",
            # A guard against a hang only: a sanitizer build on a machine
            # busy with other test workers has taken over 120 s for the
            # longest of these children.
            timeout=600,
        )

    return run


@pytest.fixture
def run_json(run_python):
    """run_json(code, **env) -> (value, stderr): `code` in a fresh interpreter
    (run_python), which must exit 0 and print a JSON object or array on a line
    of its own; the last such line is the value."""

    def run(code, **env):
        done = run_python(code, **env)
        assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-4000:]}"
        lines = [line for line in done.stdout.splitlines() if line.startswith(("{", "["))]
        assert lines, done.stdout[-2000:]
        return json.loads(lines[-1]), done.stderr

    return run


# Hypothesis profiles for the property tests: "ci" (the default) is
# derandomized with a bounded example count, so every run tries the same
# cases; "long" (HYPOTHESIS_PROFILE=long) searches far more, with fresh
# randomness, for manual runs.
try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the property tests skip themselves without hypothesis
    pass
else:
    settings.register_profile(
        "ci",
        derandomize=True,
        max_examples=150,
        deadline=None,
        print_blob=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )
    settings.register_profile(
        "long",
        max_examples=20_000,
        deadline=None,
        print_blob=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )
    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


# The checks of the release build kept in a file that carries no marker of
# its own; marked here so that scripts/sanitize can leave them out by -m.
_RELEASE_BUILD_FILES = {"test_build.py"}


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.path.name in _RELEASE_BUILD_FILES:
            item.add_marker(pytest.mark.release_build)
