"""examples/tour.py runs as a user runs it: from the source tree, where it
also times the Python model, and as one file copied next to nothing but the
installed package."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TOUR = ROOT / "examples" / "tour.py"

# Lines whose values the tour computes with the module: a run that printed
# them ran every section.
COMPUTED = [
    "e1 * e2 = e4",
    "e1 * (e2 * e3) = e6   (not associative)",
    "(g0 + 2 g1)(3 g0 - g1) = 1 - 7 g0g1",
    "spectral_flow_step(0.0, 1.0) = (1.0, 1.0)",
    "all 240 E8 roots have |v|^2 = [2.0]",
    "add_n([-0.0, inf, 1e308], [-0.0, -inf, 1e308]) = [-0.0, nan, inf]",
    "caught qor_runtime.FaultException: index out of bounds: the len is 3 but the index is 3",
    "the next call works as usual: e4",
]


def run_tour(q, script, cwd):
    # The installed package only: -P keeps the script's folder off sys.path
    # and the module is found where it is installed (a build tree's through
    # PYTHONPATH, as the sanitizer runs have it).
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(q.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, (module_dir, env.get("PYTHONPATH"))))
    return subprocess.run(
        [sys.executable, "-P", str(script)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
        timeout=300,
    )


@pytest.mark.parametrize("where", ["source tree", "copied alone"])
def test_tour_runs_every_section(q, tmp_path, where):
    script = TOUR
    if where == "copied alone":
        script = tmp_path / "tour.py"
        shutil.copyfile(TOUR, script)
    done = run_tour(q, script, tmp_path)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    for line in COMPUTED:
        assert line in done.stdout
    # The one failure the tour provokes is reported on standard error.
    assert done.stderr.count("index out of bounds: the len is 3 but the index is 3") == 1
    # The timing table's header: a model column only beside the model.
    assert ("Python model   ratio\n" in done.stdout) == (where == "source tree")
    if where == "copied alone":
        assert "tests/reference.py is not beside this file" in done.stdout
        assert sorted(p.name for p in tmp_path.iterdir()) == ["tour.py"]
