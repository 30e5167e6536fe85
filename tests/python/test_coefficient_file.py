"""read_coefficients: the coefficient file read as duvex and trivex read it, with the same
errors (the programs' messages, checked against a run of duvex on the same file)."""

import pathlib

import numpy as np
import pytest

import pipidecay
from conftest import COEFFICIENT_FILE, environment_path, run_program

RELATIVE = "./input_params/input_fitting_params.txt"   # the path the programs open


def test_bundled_file(coefficients):
    # Values of the bundled file, in its order a00 a01 a02 a10 ... a22.
    words = COEFFICIENT_FILE.read_text().split()
    values = [float(v) for v in words[1::2]]
    assert coefficients.shape == (3, 3) and coefficients.dtype == np.float64
    assert coefficients.tolist() == [values[0:3], values[3:6], values[6:9]]
    assert pipidecay.read_coefficients(str(COEFFICIENT_FILE)).tolist() == coefficients.tolist()


@pytest.mark.parametrize("text, expected", [
    # Labels are not checked: nine label/value pairs in the order I-major.
    ("x 1 x 2 x 3 x 4 x 5 x 6 x 7 x 8 x 9", [[1, 2, 3], [4, 5, 6], [7, 8, 9]]),
    ("a00 -1e-3\na01 0\n a02 +2.5E1 a10 0 a11 0 a12 0 a20 0 a21 0 a22 .5 trailing words 7",
     [[-1e-3, 0, 25], [0, 0, 0], [0, 0, 0.5]]),
])
def test_readable_files(tmp_path, text, expected):
    path = tmp_path / "c.txt"
    path.write_text(text)
    assert pipidecay.read_coefficients(path).tolist() == expected


@pytest.mark.parametrize("text", [
    None,                                                    # no file at all
    "",
    "a00 1 a01 2 a02 3 a10 4 a11 5 a12 6 a20 7 a21 8",        # eight pairs
    "a00 1 a01 2 a02 3 a10 4 a11 5 a12 6 a20 7 a21 8 a22",    # label without value
    "a00 1 a01 two a02 3 a10 4 a11 5 a12 6 a20 7 a21 8 a22 9",
    "1 2 3 4 5 6 7 8 9",                                     # values without labels
], ids=["missing", "empty", "eight", "no-value", "word", "no-labels"])
def test_unusable_files_as_the_programs_refuse_them(tmp_path, monkeypatch, text):
    if text is not None:
        (tmp_path / "input_params").mkdir()
        (tmp_path / "input_params" / "input_fitting_params.txt").write_text(text)
    (tmp_path / "points.txt").write_text("0 0\n")
    run = run_program(environment_path("DUVEX_PATH"), ["2", "2", "points.txt"], tmp_path)
    assert run.returncode == 1
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as error:
        pipidecay.read_coefficients(RELATIVE)
    what = "Opening" if text is None else "Reading"
    assert str(error.value) == f"Error {what} File: {RELATIVE}"
    assert run.stdout.splitlines()[-1] == str(error.value)
    if text is None:
        with pytest.raises(ValueError, match="^Error Opening File: input_params/"):
            pipidecay.read_coefficients(pathlib.Path(RELATIVE))
