"""cmake --install puts the package into <prefix>/lib/python3/dist-packages/pipidecay,
where Debian's python imports it without the build tree."""

import os
import subprocess
import sys

import numpy as np

import pipidecay
from conftest import environment_path

SCRIPT = """
import numpy as np, pipidecay
m = pipidecay.Model(rescattering="two-body")
a = m.amplitude(np.array([0.1, -0.3]), 0.2, {(0, 0): 1.0, (1, 1): 0.5})
print(pipidecay.__file__)
print(a.real.tobytes().hex(), a.imag.tobytes().hex())
"""


def test_installed_package_imports_and_computes(tmp_path):
    prefix = tmp_path / "prefix"
    install = subprocess.run(
        [environment_path("PIPIDECAY_CMAKE"), "--install", environment_path("PIPIDECAY_BUILD_DIR"),
         "--prefix", str(prefix), "--component", "python"],
        capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stdout + install.stderr
    package = prefix / "lib" / "python3" / "dist-packages" / "pipidecay"
    assert (package / "__init__.py").is_file() and (package / "_model.py").is_file()
    assert any(p.name.startswith("_core.") and p.suffix == ".so" for p in package.iterdir())

    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(package.parent)
    run = subprocess.run([sys.executable, "-c", SCRIPT], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    where, values = run.stdout.splitlines()
    assert where == str(package / "__init__.py")
    a = pipidecay.Model(rescattering="two-body").amplitude(
        np.array([0.1, -0.3]), 0.2, {(0, 0): 1.0, (1, 1): 0.5})
    assert values == f"{a.real.tobytes().hex()} {a.imag.tobytes().hex()}"


def test_install_without_the_built_module_says_what_to_build(tmp_path):
    # The build's own install script of the python component, run for a build folder
    # that holds no compiled module (as after building the programs only): it stops in
    # one message that names the targets to build, before installing anything.
    build = environment_path("PIPIDECAY_BUILD_DIR").rstrip("/")
    with open(os.path.join(build, "python", "cmake_install.cmake")) as f:
        script = f.read()
    empty = tmp_path / "build"
    (empty / "python").mkdir(parents=True)
    moved = empty / "python" / "cmake_install.cmake"
    moved.write_text(script.replace(build, str(empty)))
    prefix = tmp_path / "prefix"
    run = subprocess.run(
        [environment_path("PIPIDECAY_CMAKE"), "-DCMAKE_INSTALL_COMPONENT=python",
         f"-DCMAKE_INSTALL_PREFIX={prefix}", "-P", str(moved)],
        capture_output=True, text=True, timeout=120)
    assert run.returncode != 0
    message = " ".join(run.stderr.split())
    assert f"The Python package is not built in {empty}" in message, run.stderr
    assert f"cmake --build {empty} --target _core python_package first" in message
    assert not prefix.exists()
