"""The Python model against the real programs: duvex and trivex on the bundled example
(six printed digits) and dalitz_amps, which evaluates both amplitudes with the programs'
own amplitude classes on a grid of chosen size (ten printed digits)."""

import shutil

import numpy as np
import pytest

import pipidecay
from conftest import (COEFFICIENT_FILE, POINT_FILE, SMALL_NODES, check_printed,
                      environment_path, numeric_rows, point_file_pairs, run_program)


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A working directory as the programs expect it: the coefficient file and the points."""
    d = tmp_path_factory.mktemp("programs")
    (d / "input_params").mkdir()
    shutil.copy(COEFFICIENT_FILE, d / "input_params" / "input_fitting_params.txt")
    shutil.copy(POINT_FILE, d / "points.txt")
    return d


def printed_amplitudes(program, args, workdir):
    run = run_program(program, args, workdir)
    assert run.returncode == 0, run.stdout + run.stderr
    return numeric_rows(run.stdout, 4)


def assert_rows_match(rows, x, y, A, digits):
    assert len(rows) == len(x), "one result line per point"
    failures = []
    for p, (tx, ty, tre, tim) in enumerate(rows):
        assert float(tx) == pytest.approx(x[p], rel=1e-5, abs=1e-12), f"line {p}: x"
        assert float(ty) == pytest.approx(y[p], rel=1e-5, abs=1e-12), f"line {p}: y"
        if not (check_printed(A[p].real, tre, digits) and check_printed(A[p].imag, tim, digits)):
            failures.append(f"({x[p]}, {y[p]}): printed {tre} {tim}, model {A[p]!r}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("program, rescattering", [("DUVEX_PATH", "two-body"),
                                                    ("TRIVEX_PATH", "three-body")])
def test_programs_print_the_model_amplitude(program, rescattering, workdir, coefficients,
                                            two_body):
    # trivex solves on 601 nodes: the default three-body model, built here only.
    model = two_body if rescattering == "two-body" else pipidecay.Model(solver="literal")
    rows = printed_amplitudes(environment_path(program), ["2", "2", "points.txt"], workdir)
    x, y = point_file_pairs()
    A = model.amplitude(x, y, coefficients)
    assert np.count_nonzero(A) > 100, "the example covers the plot"
    assert_rows_match(rows, x, y, A, 6)


@pytest.fixture(scope="module")
def dalitz_amps_rows(workdir, plot_points):
    x, y = plot_points
    np.savetxt(workdir / "grid.txt", np.column_stack([x, y]), fmt="%.17g")
    run = run_program(environment_path("DALITZ_AMPS_PATH"),
                      ["--nodes", str(SMALL_NODES), "2", "2", "grid.txt"], workdir)
    assert run.returncode == 0, run.stdout + run.stderr
    rows = numeric_rows(run.stdout, 12)
    assert len(rows) == len(x)
    return x, y, rows


def test_dalitz_amps_columns(dalitz_amps_rows, coefficients, two_body, three_body):
    """Invariants, decay region and both amplitudes at ten digits on a grid over the plot."""
    x, y, rows = dalitz_amps_rows
    s, t, u = two_body.stu(x, y)
    inside = two_body.inside(x, y)
    A2 = two_body.amplitude(x, y, coefficients)
    A3 = three_body.amplitude(x, y, coefficients)
    failures = []
    for p, r in enumerate(rows):
        checks = {
            "s": check_printed(s[p], r[2], 10), "t": check_printed(t[p], r[3], 10),
            "u": check_printed(u[p], r[4], 10), "inside": int(r[5]) == int(inside[p]),
            "re_A2": check_printed(A2[p].real, r[6], 10),
            "im_A2": check_printed(A2[p].imag, r[7], 10),
            "re_A3": check_printed(A3[p].real, r[9], 10),
            "im_A3": check_printed(A3[p].imag, r[10], 10),
        }
        bad = [k for k, ok in checks.items() if not ok]
        if bad:
            failures.append(f"({x[p]}, {y[p]}): {bad} in {' '.join(r)}")
    assert not failures, "\n".join(failures[:20])
    assert 100 < np.count_nonzero(inside) < len(x) - 100, "the grid covers both regions"
