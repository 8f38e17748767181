"""qor_numpy as a package: its __init__ imports the extension, qor_numpy._core,
and the Python over it; every public name is the package's own (found,
documented and pickled as qor_numpy's), and no C++ source imports a Python
module of the project."""

import pickle
import re
import subprocess
import sys
from pathlib import Path

import pytest

from support import import_qor_numpy

qn = import_qor_numpy()
SRC = Path(__file__).resolve().parents[1] / "src"
PUBLIC = [
    "octonion_mul",
    "octonion_norm",
    "norm_squared",
    "geometric_product",
    "spectral_flow_step",
    "add",
    "spectral_flow",
    "Algebra",
    "BladeSet",
    "PGA",
    "CGA",
]


@pytest.mark.parametrize("name", PUBLIC)
def test_each_public_name_pickles_by_its_name_in_the_package(name):
    import numpy as np

    obj = getattr(qn, name)
    data = pickle.dumps(obj)
    # A reference by name (module, then name), never a copy or the extension's name.
    assert b"qor_numpy._core" not in data
    assert pickle.loads(data) is obj
    assert data == pickle.dumps(obj, protocol=pickle.DEFAULT_PROTOCOL)
    if isinstance(obj, np.ufunc):
        assert obj.__name__ == name and not hasattr(obj, "__module__")
    else:
        assert obj.__module__ == "qor_numpy"


def test_the_package_lists_its_names_and_the_extension_holds_none_of_them():
    assert qn.__all__ == PUBLIC
    assert Path(qn.__file__).name == "__init__.py"
    assert qn._core.__name__ == "qor_numpy._core"
    assert qn.__doc__ == qn._core.__doc__ and qn.__version__ == qn._core.__version__
    assert not [n for n in PUBLIC if hasattr(qn._core, n)]


def test_a_ufunc_pickled_in_one_process_loads_in_another(tmp_path):
    path = tmp_path / "ufuncs.pickle"
    path.write_bytes(pickle.dumps([qn.octonion_mul, qn.spectral_flow, qn.PGA]))
    code = (
        "import pickle, sys; import qor_numpy as qn\n"
        "got = pickle.loads(open(sys.argv[1], 'rb').read())\n"
        "assert got == [qn.octonion_mul, qn.spectral_flow, qn.PGA], got\n"
    )
    done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


IMPORT = re.compile(r'PyImport_Import\w*\s*\(\s*"([^"]+)"')


def test_no_cpp_source_imports_a_python_module_of_the_project():
    sources = [p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp")]
    assert sources
    found = {
        str(p.relative_to(SRC)): names
        for p in sources
        if (names := [n for n in IMPORT.findall(p.read_text(encoding="utf-8")) if "qor" in n])
    }
    assert not found
