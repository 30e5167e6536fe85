"""Shared set-up of the Python tests: paths of the programs and the models, each built
once per session (a three-body model is the expensive part).

ctest sets PYTHONPATH to the build's package and the paths of the programs; by hand:

    PYTHONPATH=build/python DUVEX_PATH=build/twobody/duvex TRIVEX_PATH=build/threebody/trivex \
    DALITZ_AMPS_PATH=build/tools/dalitz_amps PIPIDECAY_BUILD_DIR=build \
    /usr/bin/python3 -m pytest tests/python
"""

import math
import os
import pathlib
import subprocess

import numpy as np
import pytest

import pipidecay

SOURCE_DIR = pathlib.Path(
    os.environ.get("PIPIDECAY_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
COEFFICIENT_FILE = SOURCE_DIR / "input_params" / "input_fitting_params.txt"
POINT_FILE = SOURCE_DIR / "examples" / "dalitz_points.txt"

# The nodes of the small three-body models of the tests (the programs use 601).
SMALL_NODES = 101


def sanitized():
    return os.environ.get("PIPIDECAY_SANITIZED") == "1"


def environment_path(name):
    """A path that ctest passes in the environment; the test fails without it."""
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set (ctest sets it; see tests/python/conftest.py)")
    return value


def run_program(program, args, cwd, timeout=600):
    """Runs a program of this project in cwd; its exit status, stdout and stderr."""
    return subprocess.run([program, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def point_file_pairs(path=POINT_FILE):
    values = [float(v) for v in pathlib.Path(path).read_text().split()]
    return np.array(values[0::2]), np.array(values[1::2])


def numeric_rows(text, width):
    """Rows of exactly `width` whitespace-separated numbers, as strings; other lines skipped."""
    rows = []
    for line in text.splitlines():
        words = line.split()
        if len(words) != width:
            continue
        try:
            [float(w) for w in words]
        except ValueError:
            continue
        rows.append(words)
    return rows


def check_printed(value, text, digits):
    """Whether value, printed with `digits` significant digits as C++ streams print, reads
    text; or, where it does not, whether value lies within 1e-12 relative of the rounding
    boundary next to text (a value the printed digits cannot tell apart). A printed zero
    stands for an exact zero."""
    printed = float(text)
    if printed == 0.0:
        return value == 0.0
    if f"{value:.{digits}g}" == text:
        return True
    half = 0.5 * 10.0 ** (math.floor(math.log10(abs(printed))) - digits + 1)
    return abs(abs(value - printed) - half) <= 1e-12 * abs(value)


@pytest.fixture(scope="session")
def coefficients():
    return pipidecay.read_coefficients(COEFFICIENT_FILE)


@pytest.fixture(scope="session")
def two_body():
    return pipidecay.Model(rescattering="two-body", solver="literal")


@pytest.fixture(scope="session")
def three_body():
    return pipidecay.Model(nodes=SMALL_NODES, solver="literal")


@pytest.fixture(scope="session")
def plot_points(two_body):
    """A grid over the Dalitz plot and a margin around it: inside and outside points."""
    x = np.linspace(-1.1, 1.1, 23)
    y = np.linspace(-1.1, 1.0, 22)
    X, Y = np.meshgrid(x, y)
    return X.ravel(), Y.ravel()
