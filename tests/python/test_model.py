"""pipidecay.Model through Python: channels, coefficient forms, broadcasting, the plot's
edges, G^, pi-pi shifts, independent models, threads and the options."""

import concurrent.futures
import inspect
import pickle

import numpy as np
import pytest

import pipidecay
from conftest import SMALL_NODES

CHARGED = (0.13957, 0.13957, 0.13498)


def same_bits(a, b):
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def expected_channels(imax, lmax, neutral=False):
    """(I, L) with I + L even, I-major; no I = 1 pair of two neutral pions."""
    return [(I, L) for I in range(imax + 1) for L in range(lmax + 1)
            if (I + L) % 2 == 0 and not (neutral and I == 1)]


@pytest.mark.parametrize("imax, lmax, rescattering, charges", [
    (2, 2, "two-body", (1, -1, 0)),
    (0, 0, "two-body", (1, -1, 0)),
    (1, 3, "two-body", (1, -1, 0)),
    (2, 2, "two-body", (0, 0, 0)),
    (1, 1, "three-body", (1, -1, 0)),
])
def test_channels(imax, lmax, rescattering, charges):
    m = pipidecay.Model(imax=imax, lmax=lmax, rescattering=rescattering, charges=charges,
                        nodes=SMALL_NODES, solver="literal")
    assert m.channels == expected_channels(imax, lmax, neutral=charges == (0, 0, 0))
    assert m.basis(0.1, 0.1).shape == (len(m.channels),)


def test_description(two_body, three_body):
    assert two_body.channels == [(0, 0), (0, 2), (1, 1), (2, 0), (2, 2)]
    assert two_body.masses == CHARGED
    assert pipidecay.Model(rescattering="two-body", charges=(0, 0, 0)).masses == (0.13498,) * 3
    assert (two_body.M, two_body.rescattering, two_body.solver) == (0.949, "two-body", "literal")
    assert not two_body.three_body and three_body.three_body
    mpi2 = 4 * 0.13804**2
    assert two_body.kinks == pytest.approx([mpi2], rel=1e-15)
    assert three_body.kinks == pytest.approx([mpi2, three_body.sfitmin], rel=1e-15)
    assert three_body.grid_low < mpi2 < three_body.sfitmin < three_body.sfitmax
    assert three_body.sfitmax < three_body.grid_high < (0.949 - 0.13498) ** 2
    assert three_body.error_estimate == 0.0
    m = pipidecay.Model(**three_body.options)
    assert m.options == three_body.options
    assert "nodes=101" in repr(three_body)


def test_every_public_name_has_a_docstring():
    names = [pipidecay.Model, pipidecay.read_coefficients]
    for name, member in inspect.getmembers(pipidecay.Model):
        if not name.startswith("_"):
            names.append(member)
    for obj in names:
        doc = obj.__doc__ if not isinstance(obj, property) else obj.fget.__doc__
        assert doc and doc.strip(), obj


# --- coefficient forms ---

def test_coefficient_forms_agree(two_body, coefficients):
    aligned = [coefficients[I][L] for I, L in two_body.channels]
    bigger = np.full((4, 5), 1e6)          # cells that are not channels are ignored
    bigger[:3, :3] = coefficients
    bigger[0, 1] = bigger[1, 0] = bigger[1, 2] = bigger[2, 1] = 1e6
    forms = {
        "table": coefficients,
        "nested lists": coefficients.tolist(),
        "bigger table": bigger,
        "aligned list": aligned,
        "aligned array": np.array(aligned),
        "dict": {c: coefficients[c[0]][c[1]] for c in two_body.channels},
        "dict of numpy keys": {(np.int64(I), np.int32(L)): coefficients[I][L]
                               for I, L in two_body.channels},
    }
    x = np.linspace(-0.5, 0.5, 7)
    reference = two_body.amplitude(x, 0.1, aligned)
    assert np.all(reference != 0)
    for name, a in forms.items():
        assert two_body.coefficients(a).tolist() == aligned, name
        assert same_bits(two_body.amplitude(x, 0.1, a), reference), name


def test_missing_dict_channel_counts_as_zero(two_body):
    assert two_body.coefficients({(1, 1): 0.5}).tolist() == [0, 0, 0.5, 0, 0]
    assert two_body.coefficients({}).tolist() == [0.0] * 5
    assert two_body.amplitude(0.1, 0.1, {}) == 0


@pytest.mark.parametrize("a, reason", [
    ([1.0, 2.0], "length"),
    ([1.0] * 6, "length"),
    (np.ones((2, 3)), "a\\[2\\]"),               # no row I = 2
    (np.ones((3, 2)), "a\\[0\\]\\[2\\]"),         # no column L = 2
    (np.ones((3, 3, 3)), "dimensions"),
    ({(0, 1): 1.0}, "not a channel"),            # I + L odd
    ({(3, 1): 1.0}, "not a channel"),            # beyond imax
    ({(0, 0): 1.0, "a": 2.0}, "channel"),
    ({(0, 0, 0): 1.0}, "channel"),
    ({(0.0, 0): 1.0}, "integer"),
    ({(0, 0): 1j}, "real"),
    ({(0, 0): "1"}, "real"),
    ([1, 2, 3, 4, 5j], "real"),
    ([1, 2, 3, 4, np.nan], "finite"),
    (np.full((3, 3), np.inf), "finite"),
    ("abc", "real"),
])
def test_bad_coefficients(two_body, a, reason):
    with pytest.raises(ValueError, match=reason):
        two_body.coefficients(a)
    with pytest.raises(ValueError, match=reason):
        two_body.amplitude(0.1, 0.1, a)


def test_amplitude_is_the_sum_over_the_basis(three_body, coefficients, plot_points):
    x, y = plot_points
    a = three_body.coefficients(coefficients)
    B = three_body.basis(x, y)
    # Accumulated channel by channel, in the order of the channels, from a zero sum.
    re = np.zeros(len(x))
    im = np.zeros(len(x))
    for k in range(len(a)):
        re = re + a[k] * B[:, k].real
        im = im + a[k] * B[:, k].imag
    A = three_body.amplitude(x, y, coefficients)
    assert np.array_equal(A.real, re) and np.array_equal(A.imag, im)
    assert np.count_nonzero(A) > 100


# --- shapes and broadcasting ---

def test_broadcasting_and_scalars(three_body, coefficients):
    x = np.array([[-0.3], [0.0], [0.4]])
    y = np.array([-0.5, 0.0, 0.2, 2.0])
    k = len(three_body.channels)
    A = three_body.amplitude(x, y, coefficients)
    B = three_body.basis(x, y)
    s, t, u = three_body.stu(x, y)
    inside = three_body.inside(x, y)
    assert A.shape == s.shape == t.shape == u.shape == inside.shape == (3, 4)
    assert B.shape == (3, 4, k) and A.dtype == np.complex128 and inside.dtype == bool
    for i in range(3):
        for j in range(4):
            xi, yj = float(x[i, 0]), float(y[j])
            a = three_body.amplitude(xi, yj, coefficients)
            assert isinstance(a, np.complex128) and np.ndim(a) == 0
            assert same_bits(A[i, j], a)
            assert same_bits(B[i, j], three_body.basis(xi, yj))
            assert three_body.stu(xi, yj) == (s[i, j], t[i, j], u[i, j])
            assert isinstance(three_body.inside(xi, yj), np.bool_)
            assert three_body.inside(xi, yj) == inside[i, j]
    assert not inside[:, 3].any() and inside[:, :3].all()
    # Array-likes of other types and layouts.
    assert same_bits(three_body.amplitude([[-0.3], [0], [0.4]], y.tolist(), coefficients), A)
    assert same_bits(three_body.amplitude(np.asfortranarray(np.broadcast_to(x, (3, 4))),
                                          y[::-1][::-1], coefficients), A)
    assert same_bits(three_body.basis(np.float32(0.25), 0.0),
                     three_body.basis(float(np.float32(0.25)), 0.0))
    empty = three_body.amplitude(np.zeros((0, 2)), 0.0, coefficients)
    assert empty.shape == (0, 2)
    assert three_body.basis([], []).shape == (0, k)
    g = three_body.ghat(np.array([[0.1, 0.2]]), (0, 0), (0, 0))
    assert g.shape == (1, 2) and isinstance(three_body.ghat(0.1, (0, 0), (0, 0)), np.complex128)


@pytest.mark.parametrize("x, y, reason", [
    (np.zeros(3), np.zeros(4), "broadcast"),
    (1j, 0.0, "real"),
    (0.0, [0.1 + 0.1j], "real"),
    ("a", 0.0, "real"),
    ([None], 0.0, "real"),
])
def test_bad_points(two_body, x, y, reason):
    for call in (lambda: two_body.amplitude(x, y, [1, 0, 0, 0, 0]),
                 lambda: two_body.basis(x, y), lambda: two_body.inside(x, y),
                 lambda: two_body.stu(x, y)):
        with pytest.raises(ValueError, match=reason):
            call()


# --- the plot and its edges ---

@pytest.mark.parametrize("model_name", ["two_body", "three_body"])
def test_plot_edges(model_name, request, coefficients):
    m = request.getfixturevalue(model_name)
    ymin, ymax = m.y_range()
    assert ymin == -1.0
    eps = 1e-7
    # Top and bottom of the plot along x = 0.
    assert m.inside(0.0, ymax - eps) and not m.inside(0.0, ymax + eps)
    assert m.inside(0.0, ymin + eps) and not m.inside(0.0, ymin - eps)
    ys = np.linspace(ymin + 0.01, ymax - 0.01, 25)
    xlo, xhi = m.x_range(ys)
    assert np.all(xlo < 0) and np.allclose(xlo, -xhi, rtol=1e-12)   # charged pair: x -> -x
    assert m.inside(xlo + eps, ys).all() and m.inside(xhi - eps, ys).all()
    assert not m.inside(xlo - eps, ys).any() and not m.inside(xhi + eps, ys).any()
    assert np.all(np.array(m.x_range([ymin - 0.1, ymax + 0.1])) == 0)
    # Zero outside, and on the edge the invariants satisfy s + t + u = M^2 + sum m^2.
    outside_x = np.concatenate([xlo - eps, xhi + 1e-3, [0.0, 0.0, 5.0]])
    outside_y = np.concatenate([ys, ys, [ymax + eps, -1.5, 0.0]])
    assert not m.inside(outside_x, outside_y).any()
    assert np.all(m.amplitude(outside_x, outside_y, coefficients) == 0)
    assert np.all(m.basis(outside_x, outside_y) == 0)
    s, t, u = m.stu(xhi, ys)
    total = 0.949**2 + sum(v * v for v in CHARGED)
    assert np.allclose(s + t + u, total, rtol=1e-13)
    # s along y: (M - m3)^2 at y = -1, (m1 + m2)^2 at the bottom.
    assert m.stu(0.0, ymin)[0] == pytest.approx((0.949 - 0.13498) ** 2, rel=1e-13)
    assert m.stu(0.0, ymax)[0] == pytest.approx((2 * 0.13957) ** 2, rel=1e-12)


# --- G^ ---

def test_ghat_two_body(two_body):
    s = np.linspace(0.01, 0.6, 7)
    for source in two_body.channels:
        for target in two_body.channels:
            expected = 1.0 if source == target else 0.0
            assert np.all(two_body.ghat(s, source, target) == expected)
    assert np.all(two_body.ghat(s, (0, 1), (0, 0)) == 0)


def test_ghat_three_body_range_and_subtraction(three_body):
    m = three_body
    nodes, _ = np.polynomial.legendre.leggauss(SMALL_NODES)
    s1 = m.grid_low + (m.grid_high - m.grid_low) * (1 + nodes[0]) / 2   # first grid node
    s_cut = (0.949 - 0.13498) ** 2
    for source in m.channels:
        for target in m.channels:
            g = m.ghat([m.grid_low, s1 * (1 - 1e-9), s_cut, s_cut + 0.01], source, target)
            assert np.all(g == 0), (source, target)
            g = m.ghat([s1 * (1 + 1e-6), 0.3, m.sfitmin + 1e-3, s_cut * (1 - 1e-9)], source,
                       target)
            assert np.all(np.isfinite(g)) and np.all(g != 0), (source, target)
            # The subtraction condition: G^ is the unit matrix at the subtraction point
            # (up to the interpolation between nodes).
            at_sub = m.ghat(m.subtraction_point, source, target)
            assert abs(at_sub - (1.0 if source == target else 0.0)) < 1e-8, (source, target)
    # The default pair (1, 1) -> (0, 0), and pairs that are not channels.
    assert m.ghat(0.3) == m.ghat(0.3, (1, 1), (0, 0))
    assert m.ghat(0.3, (0, 1), (0, 0)) == 0 and m.ghat(0.3, (0, 0), (3, 1)) == 0
    with pytest.raises(ValueError, match="channel"):
        m.ghat(0.3, (0, 0, 0), (0, 0))
    with pytest.raises(ValueError, match="integer"):
        m.ghat(0.3, (0.5, 0), (0, 0))


# --- independent models ---

def test_models_side_by_side_do_not_disturb_each_other(three_body, two_body, coefficients,
                                                       plot_points):
    x, y = plot_points
    before3 = three_body.amplitude(x, y, coefficients)
    before2 = two_body.amplitude(x, y, coefficients)
    shifted = pipidecay.Model(rescattering="two-body", pipi_shifts={0: 2.0})
    shifted3 = pipidecay.Model(solver="literal", nodes=SMALL_NODES, pipi_shifts={0: 2.0})
    other = pipidecay.Model(solver="literal", nodes=81, M=0.96)
    unshifted = pipidecay.Model(rescattering="two-body", pipi_shifts={0: 0.0})
    after_s = shifted.amplitude(x, y, coefficients)
    after_s3 = shifted3.amplitude(x, y, coefficients)
    assert same_bits(two_body.amplitude(x, y, coefficients), before2)
    assert same_bits(three_body.amplitude(x, y, coefficients), before3)
    assert same_bits(unshifted.amplitude(x, y, coefficients), before2)
    assert np.any(after_s != before2) and np.any(after_s3 != before3)
    assert np.any(other.amplitude(x, y, coefficients) != before3)
    assert np.any(shifted3.ghat(0.3, (0, 0), (0, 0)) != three_body.ghat(0.3, (0, 0), (0, 0)))
    # A shift moves the model it belongs to, not the default table: a fresh default
    # model built after them is the first one.
    again = pipidecay.Model(rescattering="two-body")
    assert same_bits(again.amplitude(x, y, coefficients), before2)
    assert same_bits(shifted.amplitude(x, y, coefficients), after_s)


def test_shifts_of_opposite_sign_move_the_amplitude_both_ways(two_body):
    # Entry 0 moved by +-1 uncertainty: the amplitude moves by amounts of opposite sign
    # and about equal size (the dependence is smooth).
    x = np.linspace(-0.4, 0.4, 5)
    a = [1.0, 0.0, 0.0, 0.0, 0.0]
    centre = two_body.amplitude(x, 0.2, a)
    up = pipidecay.Model(rescattering="two-body", pipi_shifts={0: 1e-3}).amplitude(x, 0.2, a)
    down = pipidecay.Model(rescattering="two-body", pipi_shifts={0: -1e-3}).amplitude(x, 0.2, a)
    assert np.all(up != centre)
    assert np.allclose(up - centre, centre - down, rtol=1e-2)


# --- threads ---

def test_thread_counts_give_identical_bits(three_body, coefficients, plot_points):
    x, y = plot_points
    x = np.concatenate([x, x + 1e-3])
    y = np.concatenate([y, y - 1e-3])
    one = pipidecay.Model(solver="literal", nodes=SMALL_NODES, threads=1)
    four = pipidecay.Model(solver="literal", nodes=SMALL_NODES, threads=4)
    B1 = one.basis(x, y)
    A1 = one.amplitude(x, y, coefficients)
    for m in (four, three_body):
        assert same_bits(m.basis(x, y), B1)
        assert same_bits(m.amplitude(x, y, coefficients), A1)
    # The same model called from several Python threads at once.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: four.amplitude(x, y, coefficients), range(8)))
    assert all(same_bits(r, A1) for r in results)


# --- options ---

@pytest.mark.parametrize("options, reason", [
    ({"lmax": 4, "rescattering": "two-body"}, "max|Lmax"),
    ({"imax": 8}, "max|Imax"),
    ({"imax": "2"}, "imax must be an integer"),
    ({"lmax": 2.0}, "lmax must be an integer"),
    ({"rescattering": "one-body"}, "rescattering"),
    ({"rescattering": None}, "rescattering must be a string"),
    ({"solver": "exact"}, "solver"),
    ({"solver": "converged", "order": 3}, "order"),
    ({"nodes": 0, "solver": "literal"}, "nodes"),
    ({"nodes": 20, "solver": "literal"}, "fit window"),
    ({"nodes": 5000, "solver": "literal"}, "nodes"),
    ({"nodes": True}, "nodes must be an integer"),
    ({"nodes": 2**40}, "out of range"),
    ({"M": 0.3}, "threshold"),
    ({"M": float("nan")}, "M must be a finite"),
    ({"M": "0.949"}, "M must be a real"),
    ({"m_charged": -0.1}, "m_charged"),
    ({"m_neutral": 0.0}, "m_neutral"),
    ({"charges": (1, 1, 1)}, "charges"),
    ({"charges": (1, -1)}, "charges"),
    ({"charges": 1}, "charges"),
    ({"pipi_shifts": {14: 1.0}}, "entry 14"),
    ({"pipi_shifts": {-1: 1.0}}, "entry -1"),
    ({"pipi_shifts": {0: float("inf")}}, "finite"),
    ({"pipi_shifts": {0: "1"}}, "real"),
    ({"pipi_shifts": [1.0]}, "pipi_shifts"),
    ({"threads": -1}, "threads"),
    ({"threads": 1.5}, "threads must be an integer"),
    ({"progress": "yes"}, "progress"),
])
def test_bad_options(options, reason):
    with pytest.raises(ValueError, match=reason):
        pipidecay.Model(**options)


def test_options_round_trip_and_pickle(coefficients):
    m = pipidecay.Model(rescattering="two-body", imax=1, lmax=3, pipi_shifts={3: -1.5},
                        threads=2)
    o = m.options
    assert o["pipi_shifts"] == {3: -1.5} and o["imax"] == 1 and o["threads"] == 2
    o["pipi_shifts"][3] = 9.0                      # a copy: the model keeps its options
    assert m.options["pipi_shifts"] == {3: -1.5}
    x = np.linspace(-0.5, 0.5, 9)
    table = np.ones((2, 4))
    for rebuilt in (pipidecay.Model(**m.options), pickle.loads(pickle.dumps(m))):
        assert rebuilt.options == m.options and rebuilt.channels == m.channels
        assert same_bits(rebuilt.amplitude(x, -0.2, table), m.amplitude(x, -0.2, table))


# --- progress ---

def test_progress_callback_and_bar(capfd):
    reports = []
    m = pipidecay.Model(solver="literal", nodes=SMALL_NODES, imax=0, lmax=0,
                        progress=lambda f, stage: reports.append((f, stage)))
    fractions = [f for f, _ in reports]
    assert fractions[-1] == 1.0 and fractions == sorted(fractions)
    assert all(0.0 <= f <= 1.0 for f in fractions) and len(reports) >= 2
    assert all(isinstance(stage, str) and stage for _, stage in reports)
    assert m.channels == [(0, 0)]

    capfd.readouterr()
    pipidecay.Model(solver="literal", nodes=SMALL_NODES, imax=0, lmax=0, progress=True)
    err = capfd.readouterr().err
    assert "100%" in err
    pipidecay.Model(solver="literal", nodes=SMALL_NODES, imax=0, lmax=0, progress=False)
    assert capfd.readouterr() == ("", "")
    # Options the core refuses before the precomputation: the reason, and no bar.
    with pytest.raises(ValueError, match="three-pion threshold"):
        pipidecay.Model(M=0.3, progress=True)
    assert capfd.readouterr() == ("", "")


def test_progress_callback_error_is_raised_after_the_precomputation():
    calls = []

    def fail(fraction, stage):
        calls.append(fraction)
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        pipidecay.Model(solver="literal", nodes=SMALL_NODES, imax=0, lmax=0, progress=fail)
    assert len(calls) == 1, "not called again after raising"


def test_models_built_at_the_same_time_in_threads(plot_points):
    # The constructor releases the GIL: four precomputations run at once and must not
    # share any state.
    x, y = plot_points
    options = [{"nodes": SMALL_NODES, "solver": "literal"}, {"nodes": 121, "solver": "literal"},
               {"nodes": SMALL_NODES, "pipi_shifts": {2: 1.0}, "solver": "literal"},
               {"nodes": 141, "M": 0.96, "solver": "literal"}]
    one_by_one = [pipidecay.Model(**o).basis(x, y) for o in options]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        at_once = list(pool.map(lambda o: pipidecay.Model(**o).basis(x, y), options))
    for o, a, b in zip(options, one_by_one, at_once):
        assert same_bits(a, b), o
    assert not same_bits(one_by_one[0], one_by_one[2])


# --- converged solver ---

def test_converged_solver_model():
    """The converged backend through the same option: no sfitmin kink, G^ continuous
    across sfitmin, an error estimate, and the amplitude still sum_k a_k basis_k."""
    m = pipidecay.Model(imax=2, lmax=1, solver="converged", order=6, threads=2)
    assert m.solver == "converged"
    # the threshold and the top of the solver's grid, above which G^ is held
    assert m.kinks == pytest.approx([4 * 0.13804**2, 0.6576461215999999])
    # the error of order 4 at the nodes, between them and on the continuation
    assert 0 < m.error_estimate < 1e-3
    sf = 0.6077209999999998
    for ch in m.channels:
        below = m.ghat(sf - 1e-9, source=ch, target=ch)
        above = m.ghat(sf + 1e-9, source=ch, target=ch)
        assert abs(above - below) < 1e-7 * abs(below)
    literal = pipidecay.Model(imax=2, lmax=1, nodes=601, threads=2, solver="literal")
    # Where the literal scheme is accurate (low s) the two agree.
    for ch in m.channels:
        g = m.ghat(0.04, source=ch, target=ch)
        assert abs(g - literal.ghat(0.04, source=ch, target=ch)) < 1e-4 * abs(g)
    x = np.linspace(-0.8, 0.8, 41)
    y = np.linspace(-0.9, 0.6, 41)[:, None]
    a = [1.0, 0.3, -0.2]
    basis = m.basis(x, y)
    assert np.count_nonzero(basis) > 0
    np.testing.assert_allclose(m.amplitude(x, y, a), basis @ np.array(a), rtol=1e-13, atol=1e-300)
