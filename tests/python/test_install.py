"""cmake --install puts the package into <prefix>/lib/python3/dist-packages/pipidecay,
where Debian's python imports it without the build tree; the package knows its version
(the project's) and the commit of the sources built."""

import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import pipidecay
from conftest import SOURCE_DIR, environment_path


def project_version():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(pipidecay\s+VERSION\s+([0-9.]+)", text).group(1)

SCRIPT = """
import numpy as np, pipidecay
m = pipidecay.Model(rescattering="two-body")
a = m.amplitude(np.array([0.1, -0.3]), 0.2, {(0, 0): 1.0, (1, 1): 0.5})
print(pipidecay.__file__)
print(a.real.tobytes().hex(), a.imag.tobytes().hex())
print(pipidecay.__version__, pipidecay.__commit__)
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
    where, values, version = run.stdout.splitlines()
    assert where == str(package / "__init__.py")
    assert version == f"{pipidecay.__version__} {pipidecay.__commit__}"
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


def test_the_package_knows_its_version_and_commit():
    assert pipidecay.__version__ == project_version()
    commit = pipidecay.__commit__
    assert commit is None or re.fullmatch(r"[0-9a-f]{40}", commit), commit
    record = pipidecay.analysis._common.package_record()
    assert record["version"] == project_version() and record["commit"] == commit
    assert record["modified"] in (None, True, False)


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
def test_version_file_of_a_checkout_and_of_a_plain_folder(tmp_path):
    """The build's script writes the commit of a checkout and whether tracked files
    differ from it; a folder that is no checkout (also one inside another checkout) has
    no commit."""
    script = SOURCE_DIR / "cmake" / "PythonVersion.cmake"

    def written(source):
        out = tmp_path / "v.py"
        run = subprocess.run([environment_path("PIPIDECAY_CMAKE"), f"-DSOURCE_DIR={source}",
                              "-DVERSION=9.8.7", f"-DOUTPUT={out}", "-P", str(script)],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        values = {}
        exec(out.read_text(), values)
        return values["VERSION"], values["COMMIT"], values["MODIFIED"]

    repo = tmp_path / "repo"
    repo.mkdir()
    git = ["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(["git", "init", "-q", str(repo)], check=True, timeout=60)
    (repo / "a.txt").write_text("one\n")
    subprocess.run([*git, "add", "a.txt"], check=True, timeout=60)
    subprocess.run([*git, "commit", "-q", "-m", "one"], check=True, timeout=60)
    head = subprocess.run([*git, "rev-parse", "HEAD"], check=True, capture_output=True,
                          text=True, timeout=60).stdout.strip()
    assert written(repo) == ("9.8.7", head, False)
    (repo / "a.txt").write_text("two\n")
    assert written(repo) == ("9.8.7", head, True)
    (repo / "inner").mkdir()
    assert written(repo / "inner") == ("9.8.7", None, None)
    plain = tmp_path / "plain"
    plain.mkdir()
    assert written(plain)[1:] == (None, None)
