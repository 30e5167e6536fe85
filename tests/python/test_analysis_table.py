"""Published binned distributions: the table reader on hand-written files (YAML data-table
layout and text form, every malformed case with its message), the bin integrals against
an adaptive integration, the chi2 and its gradient, the fit of a table made from the
model with correlated noise, and the fit-table command."""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import pipidecay
from pipidecay.analysis import table as T
from pipidecay.analysis.costs import table_cost
from pipidecay.analysis.quadrature import Geometry

DATA = pathlib.Path(__file__).resolve().parent / "data" / "tables"

# The four bins of data/tables/values.yaml and its covariance.
EDGES = ([-0.4, 0.0, -0.4, 0.0], [0.0, 0.4, 0.0, 0.4], [-0.5, -0.5, 0.0, 0.0],
         [0.0, 0.0, 0.5, 0.5])
CONTENTS = [1520.0, 1480.0, 1610.0, 1390.0]
# stat (+) sys, the mean of |+41| and |-37|, 40 (+) 2.5 % of 1610, 37.5.
VARIANCES = [39.0**2 + 12.0**2, 39.0**2, 40.0**2 + (0.025 * 1610.0) ** 2, 37.5**2]
COVARIANCE = np.array([[1665.0, 310.0, -120.0, 95.0],
                       [310.0, 1524.0, 140.0, 0.0],
                       [-120.0, 140.0, 1762.0, 205.0],
                       [95.0, 0.0, 205.0, 1406.25]])


@pytest.fixture(scope="module")
def model():
    """Two-body model with three channels a00, a11, a20."""
    return pipidecay.Model(rescattering="two-body", imax=2, lmax=1)


# --- reading ---

@pytest.mark.parametrize("values, covariance", [
    ("values.yaml", None), ("values.txt", None),
    ("values.yaml", "covariance.yaml"), ("values.txt", "covariance.txt"),
    ("values.yaml", "covariance.txt"), ("values.txt", "covariance.yaml")])
def test_reads_the_hand_written_files(values, covariance):
    t = pipidecay.read_table(DATA / values, None if covariance is None else DATA / covariance)
    for got, want in zip((t.x_low, t.x_high, t.y_low, t.y_high), EDGES):
        assert got.tolist() == want
    assert t.values.tolist() == CONTENTS and not t.density
    if covariance is None:
        np.testing.assert_allclose(t.covariance, np.diag(VARIANCES), rtol=1e-14, atol=0)
    else:
        assert np.array_equal(t.covariance, COVARIANCE)
    assert t.values_path == str(DATA / values)
    if values.endswith(".yaml"):
        assert (t.x_label, t.y_label, t.value_label) == ("X", "Y", "Events")


def test_density_from_the_file_or_the_argument(tmp_path):
    text = (DATA / "values.yaml").read_text().replace(
        "  - {name: RE, value: ETA --> PI+ PI- PI0}\n",
        "  - {name: RE, value: ETA --> PI+ PI- PI0}\n  - {name: density, value: true}\n")
    path = tmp_path / "density.yml"
    path.write_text(text)
    assert pipidecay.read_table(path).density
    assert not pipidecay.read_table(path, density=False).density
    assert pipidecay.read_table(DATA / "values.txt", density=True).density
    assert not pipidecay.read_table(DATA / "values.txt").density


def _yaml_values(bins, values):
    """A values file: bins [(xl, xh, yl, yh)], values as YAML flow entries."""
    lines = ["independent_variables:", "- header: {name: x}", "  values:"]
    lines += [f"  - {{low: {b[0]}, high: {b[1]}}}" for b in bins]
    lines += ["- header: {name: y}", "  values:"]
    lines += [f"  - {{low: {b[2]}, high: {b[3]}}}" for b in bins]
    lines += ["dependent_variables:", "- values:"]
    lines += [f"  - {v}" for v in values]
    return "\n".join(lines) + "\n"


GOOD_BINS = [(-0.4, 0.0, -0.5, 0.0), (0.0, 0.4, -0.5, 0.0)]
GOOD_VALUES = ["{value: 10, errors: [{symerror: 3}]}", "{value: 12, errors: [{symerror: 4}]}"]


def _covariance_yaml(entries):
    """A covariance file from entries [(i, j, v)]."""
    lines = ["independent_variables:", "- values:"]
    lines += [f"  - {{value: {i}}}" for i, _, _ in entries]
    lines += ["- values:"]
    lines += [f"  - {{value: {j}}}" for _, j, _ in entries]
    lines += ["dependent_variables:", "- values:"]
    lines += [f"  - {{value: {v}}}" for _, _, v in entries]
    return "\n".join(lines) + "\n"


GOOD_COVARIANCE = [(1, 1, 9.0), (1, 2, 1.0), (2, 1, 1.0), (2, 2, 16.0)]

# (file name, text, covariance file or None, expected fragment of the message)
MALFORMED = [
    ("v.yaml", "independent_variables: [\n", None, "v.yaml: not valid YAML"),
    ("v.yaml", "- 1\n- 2\n", None, "v.yaml: a mapping with independent_variables"),
    ("v.yaml", "dependent_variables: []\n", None,
     "v.yaml: 'independent_variables' is missing"),
    ("v.yaml", _yaml_values(GOOD_BINS, GOOD_VALUES).replace("- header: {name: y}",
                                                            "- header: {name: z}\n  values:"
                                                            " []\n- header: {name: y}"),
     None, "v.yaml: independent_variables: 2 entries expected, found 3"),
    ("v.yaml", _yaml_values(GOOD_BINS, GOOD_VALUES + ["{value: 1, errors: [{symerror: 1}]}"]),
     None, "v.yaml: independent_variables[0].values: 2 bins, but dependent_variables[0]"
           ".values has 3"),
    ("v.yaml", _yaml_values(GOOD_BINS, [GOOD_VALUES[0], "{value: 12}"]), None,
     "v.yaml: dependent_variables[0].values[1]: 'errors' is missing"),
    ("v.yaml", _yaml_values(GOOD_BINS, [GOOD_VALUES[0], "{errors: [{symerror: 4}]}"]), None,
     "v.yaml: dependent_variables[0].values[1]: 'value' is missing"),
    ("v.yaml", _yaml_values(GOOD_BINS, [GOOD_VALUES[0], "{value: '-', errors: []}"]), None,
     "v.yaml: dependent_variables[0].values[1].value: '-' is not a number"),
    ("v.yaml", _yaml_values(GOOD_BINS, [GOOD_VALUES[0], "{value: .nan, errors: []}"]), None,
     "dependent_variables[0].values[1].value: nan is not a finite number"),
    ("v.yaml", _yaml_values(GOOD_BINS, [GOOD_VALUES[0], "{value: 1, errors: [{symerror: "
                                                        "lots}]}"]), None,
     "dependent_variables[0].values[1].errors[0].symerror: 'lots' is not a number"),
    ("v.yaml", _yaml_values(GOOD_BINS, [GOOD_VALUES[0], "{value: 1, errors: [{label: s}]}"]),
     None, "values[1].errors[0]: neither 'symerror' nor 'asymerror' is given"),
    ("v.yaml", _yaml_values(GOOD_BINS, [GOOD_VALUES[0], "{value: 1, errors: [{asymerror: "
                                                        "{plus: 1}}]}"]), None,
     "values[1].errors[0].asymerror: 'minus' is missing"),
    ("v.yaml", _yaml_values(GOOD_BINS, [GOOD_VALUES[0], "{value: 1, errors: [{symerror: 0}]}"]),
     None, "dependent_variables[0].values[1]: the total error is 0"),
    ("v.yaml", _yaml_values([GOOD_BINS[0], (0.4, 0.4, -0.5, 0.0)], GOOD_VALUES), None,
     "v.yaml: independent_variables[0].values[1]: low 0.4 is not below high 0.4"),
    ("v.yaml", _yaml_values(GOOD_BINS, GOOD_VALUES).replace("{low: 0.0, high: 0.4}",
                                                            "{high: 0.4}"), None,
     "v.yaml: independent_variables[0].values[1]: 'low' is missing"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12\n", None,
     "v.txt: line 2: 5 numbers, expected 6"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 nan\n", None,
     "v.txt: line 2, column 6: 'nan' is not a number"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 0.0 -0.5 12 4\n", None,
     "v.txt: line 2: y low 0.0 is not below high -0.5"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 0\n", None,
     "v.txt: line 2: the error 0.0 is not positive"),
    ("v.txt", "# nothing\n\n", None, "v.txt: the table has no bins"),
    ("v.txt", "-0.4 0 -0.5 0 \u0661 3\n", None, "v.txt: line 1, column 5"),
    # covariance files
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n", ("c.txt", "9 1\n1 16\n1 1\n"),
     "c.txt: 3 rows, expected 2 (one per bin)"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n", ("c.txt", "9 1 0\n1 16 0\n"),
     "c.txt: line 1: 3 numbers, expected 2"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n", ("c.txt", "9 1\n"),
     "c.txt: 1 rows, expected 2"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n", ("c.txt", "9 1\n1.5 16\n"),
     "c.txt: the covariance is not symmetric: V(1, 2) = 1.0 but V(2, 1) = 1.5"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n", ("c.txt", "9 13\n13 16\n"),
     "c.txt: the covariance is not positive definite"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n", ("c.txt", "9 12\n12 16\n"),
     "c.txt: the covariance is singular"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n", ("c.txt", "9 1\n1 0\n"),
     "c.txt: the covariance is not positive definite: V(2, 2) = 0.0"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n",
     ("c.yaml", _covariance_yaml(GOOD_COVARIANCE[:3])),
     "c.yaml: independent_variables[0].values: 4 entries expected, found 3"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n",
     ("c.yaml", _covariance_yaml(GOOD_COVARIANCE[:3] + [(1, 2, 1.0)])),
     "c.yaml: dependent_variables[0].values[3]: entry (1, 2) appears again (first at [1])"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n",
     ("c.yaml", _covariance_yaml(GOOD_COVARIANCE[:3] + [(3, 2, 1.0)])),
     "c.yaml: independent_variables[0].values[3].value: 3.0 is not a bin index 1..2"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n",
     ("c.yaml", _covariance_yaml(GOOD_COVARIANCE[:3] + [(2, 2, "x")])),
     "c.yaml: dependent_variables[0].values[3].value: 'x' is not a number"),
    ("v.txt", "-0.4 0 -0.5 0 10 3\n0 0.4 -0.5 0 12 4\n",
     ("c.yaml", _covariance_yaml(GOOD_COVARIANCE).replace("\ndependent_variables:\n- values:",
                                                          "\ndependent_variables:\n- vals:")),
     "c.yaml: dependent_variables[0]: 'values' is missing"),
]


@pytest.mark.parametrize("name, text, covariance, message", MALFORMED,
                         ids=[f"{i}-{c[3][:40]}" for i, c in enumerate(MALFORMED)])
def test_malformed_files_are_refused_naming_the_place(tmp_path, name, text, covariance,
                                                      message):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    cpath = None
    if covariance is not None:
        cpath = tmp_path / covariance[0]
        cpath.write_text(covariance[1])
    with pytest.raises(ValueError) as e:
        pipidecay.read_table(path, cpath)
    assert message in str(e.value)
    # The message starts with the file it is about.
    assert str(e.value).startswith(str(tmp_path))


def test_good_small_files_read(tmp_path):
    # The fixtures of the malformed cases are good before they are spoiled.
    v = tmp_path / "v.yaml"
    v.write_text(_yaml_values(GOOD_BINS, GOOD_VALUES))
    c = tmp_path / "c.yaml"
    c.write_text(_covariance_yaml(GOOD_COVARIANCE[::-1]))
    assert np.array_equal(pipidecay.read_table(v).covariance, np.diag([9.0, 16.0]))
    assert np.array_equal(pipidecay.read_table(v, c).covariance, [[9.0, 1.0], [1.0, 16.0]])


@pytest.mark.parametrize("density", [False, True])
def test_written_tables_read_back_exactly(tmp_path, density):
    # Values and covariance with all their digits, the density flag and the labels.
    rng = np.random.default_rng(3)
    g = rng.standard_normal((3, 3))
    t = T.Table([-0.5, 0.1, 0.3], [-0.1, 0.3, 0.7], [-0.9, 0.0, 0.2], [-0.6, 0.2, 0.5],
                rng.uniform(1, 2, 3) / 3, g @ g.T + 3 * np.eye(3), density=density,
                x_label="X", y_label="Y", value_label="events / bin")
    t.write_yaml(tmp_path / "v.yaml", tmp_path / "c.yaml")
    r = pipidecay.read_table(tmp_path / "v.yaml", tmp_path / "c.yaml")
    for k in ("x_low", "x_high", "y_low", "y_high", "values", "covariance"):
        assert np.array_equal(getattr(r, k), getattr(t, k)), k
    assert (r.density, r.x_label, r.y_label, r.value_label) == (density, "X", "Y",
                                                                 "events / bin")


def test_unreadable_file(tmp_path):
    with pytest.raises(ValueError, match="cannot be read"):
        pipidecay.read_table(tmp_path / "absent.yaml")
    (tmp_path / "bin.txt").write_bytes(b"1 2\0 3")
    with pytest.raises(ValueError, match="NUL"):
        pipidecay.read_table(tmp_path / "bin.txt")


# --- the record's layouts: labelled and asymmetric errors, qualifiers, submissions ---

# Three bins with labelled errors of every form: the variances each choice of labels adds
# up, worked by hand (an asymmetric error counts as the mean of |plus| and |minus|, a
# percentage of the value as that share of it).
LABELLED = _yaml_values(
    [(-0.4, 0.0, -0.5, 0.0), (0.0, 0.4, -0.5, 0.0), (-0.4, 0.0, 0.0, 0.5)],
    ["{value: 100, errors: [{symerror: 3, label: stat}, {asymerror: {plus: 5, minus: -3},"
     " label: sys}, {symerror: 2%, label: 'sys,lumi'}]}",
     "{value: 200, errors: [{symerror: 4, label: stat}, {asymerror: {plus: -1, minus: 2},"
     " label: sys}, {symerror: 1}]}",
     "{value: 50, errors: [{symerror: -2, label: stat}, {symerror: 10%, label: "
     "'sys,lumi'}]}"]).replace(
    "- values:\n  - {value: 100", "- header: {name: N, units: events}\n  qualifiers:\n"
    "  - {name: RE, value: ETA --> PI+ PI- PI0}\n  - {name: SQRT(S), value: 1.02, units: "
    "GEV}\n  values:\n  - {value: 100", 1)


@pytest.mark.parametrize("errors, variances", [
    (None, [3**2 + 4**2 + 2**2, 4**2 + 1.5**2 + 1**2, 2**2 + 5**2]),
    (["stat"], [9, 16, 4]),
    ("stat", [9, 16, 4]),
    (("stat", "sys"), [9 + 16, 16 + 1.5**2, 4]),
    (["sys,lumi", "stat"], [9 + 4, 16, 4 + 25]),
])
def test_labelled_errors_add_in_quadrature(tmp_path, errors, variances):
    path = tmp_path / "v.yaml"
    path.write_text(LABELLED)
    t = pipidecay.read_table(path, errors=errors)
    np.testing.assert_allclose(np.diag(t.covariance), variances, rtol=1e-14)
    assert t.values.tolist() == [100.0, 200.0, 50.0]


@pytest.mark.parametrize("text, errors, covariance, message", [
    (LABELLED, ["syst"], None, "dependent_variables[0]: no error has the label 'syst' "
     "(labels present: 'stat', 'sys', 'sys,lumi' and errors without a label)"),
    (LABELLED, ["stat", "total"], None, "no error has the label 'total'"),
    (_yaml_values(GOOD_BINS, GOOD_VALUES), ["stat"], None,
     "no error has the label 'stat' (labels present: none, the errors carry no labels)"),
    # Only the unlabelled error of bin 1 would be left out: its total is 0.
    (_yaml_values(GOOD_BINS, ["{value: 10, errors: [{symerror: 3, label: stat}]}",
                              "{value: 12, errors: [{symerror: 4}]}"]), ["stat"], None,
     "dependent_variables[0].values[1]: the total error of the labels chosen is 0"),
    (LABELLED, ["stat"], "c.yaml", "with a covariance file the errors are not used"),
    (LABELLED, [], None, "errors must name at least one label"),
    (LABELLED, [1], None, "errors must name at least one label"),
    (LABELLED.replace("label: stat}", "label: 7}", 1), None, None,
     "dependent_variables[0].values[0].errors[0].label: a number, not a text"),
    (LABELLED.replace("{asymerror: {plus: 5", "{asymerror: {plus: '', minus: -3}, "
                      "symerror: 1, label: x}, {asymerror: {plus: 5", 1), None, None,
     "values[0].errors[1]: both 'symerror' and 'asymerror' are given"),
    (LABELLED.replace("plus: 5", "plus: ''", 1), None, None,
     "values[0].errors[1].asymerror.plus: an empty error (a one-sided error) has no "
     "symmetric size"),
    (LABELLED.replace("{name: RE, value: ETA --> PI+ PI- PI0}", "{name: RE}"), None, None,
     "dependent_variables[0].qualifiers[0]: 'value' is missing"),
    (LABELLED.replace("{name: RE, value: ETA --> PI+ PI- PI0}", "just words"), None, None,
     "dependent_variables[0].qualifiers[0]: a mapping expected, found str"),
    (LABELLED.replace("value: 1.02, units: GEV", "value: [1, 2]"), None, None,
     "dependent_variables[0].qualifiers[1].value: a list, not a text or a number"),
])
def test_labelled_errors_and_qualifiers_refused(tmp_path, text, errors, covariance,
                                                message):
    path = tmp_path / "v.yaml"
    path.write_text(text)
    if covariance is not None:
        (tmp_path / covariance).write_text(_covariance_yaml(
            [(i, j, 9.0 if i == j else 0.0) for i in (1, 2, 3) for j in (1, 2, 3)]))
        covariance = tmp_path / covariance
    with pytest.raises(ValueError) as e:
        pipidecay.read_table(path, covariance, errors=errors)
    assert message in str(e.value)
    if not str(e.value).startswith("errors"):
        assert str(e.value).startswith(str(path))


def test_text_tables_have_no_labels():
    with pytest.raises(ValueError, match="values.txt: errors= chooses labelled errors of a "
                                         "YAML table; the text form has one error per bin"):
        pipidecay.read_table(DATA / "values.txt", errors=["stat"])


def test_qualifiers_are_kept_and_written_back(tmp_path):
    path = tmp_path / "v.yaml"
    path.write_text(LABELLED)
    t = pipidecay.read_table(path)
    assert t.qualifiers == (T.Qualifier("RE", "ETA --> PI+ PI- PI0", None),
                            T.Qualifier("SQRT(S)", 1.02, "GEV"))
    assert t.qualifier("sqrt(s)") == 1.02 and t.value_label == "N" and not t.density
    with pytest.raises(KeyError):
        t.qualifier("density")
    t.density = True
    t.write_yaml(tmp_path / "w.yaml", tmp_path / "c.yaml")
    back = pipidecay.read_table(tmp_path / "w.yaml", tmp_path / "c.yaml")
    assert back.qualifiers == t.qualifiers + (T.Qualifier("density", True, None),)
    assert back.density
    # Python-made tables take triples or mappings.
    made = T.Table([0.0], [0.1], [0.0], [0.1], [1.0], [[1.0]],
                   qualifiers=[("a", 1, None), {"name": "b", "value": "x", "units": "GEV"}])
    assert made.qualifiers == (T.Qualifier("a", 1, None), T.Qualifier("b", "x", "GEV"))
    with pytest.raises(ValueError, match="qualifiers must be"):
        T.Table([0.0], [0.1], [0.0], [0.1], [1.0], [[1.0]], qualifiers=[("a", 1)])


def test_the_record_reads_in_its_own_layout():
    """The first 24 bins of the KLOE-2 record, lines copied unchanged: one unlabelled
    symmetric error per bin, two qualifiers, the headers X, Y and N/N0."""
    t = pipidecay.read_table(DATA / "kloe2_2016_first24.yaml")
    assert len(t) == 24 and (t.x_label, t.y_label, t.value_label) == ("X", "Y", "N/N0")
    assert t.x_low[0] == -0.8709677419 and t.x_high[0] == -0.8064516129
    assert t.y_low[0] == -0.1 and t.y_high[0] == 0.0
    assert t.values[0] == 1.1713 and t.errors[0] == 0.0109 and t.values[-1] == 1.6466
    assert [q.name for q in t.qualifiers] == ["RE", "normalisation"]
    assert t.qualifier("RE") == "ETA --> PI+ PI- PI0" and not t.density
    assert np.array_equal(t.covariance, np.diag(np.diag(t.covariance)))


SUBMISSION = """\
# The submission's own document, then one per table.
---
comment: Two tables of the same Dalitz plot.
additional_resources:
- {location: "http://example.org", description: "web page"}
---
name: "Table 1"
description: Contents in four bins.
keywords:
- {name: reactions, values: [ETA --> PI+ PI- PI0]}
data_file: values.yaml
---
name: Table 2
description: Three bins with labelled errors.
keywords: []
data_file: more/labelled.yaml
"""


@pytest.fixture
def submission(tmp_path):
    (tmp_path / "values.yaml").write_text((DATA / "values.yaml").read_text())
    (tmp_path / "more").mkdir()
    (tmp_path / "more" / "labelled.yaml").write_text(LABELLED)
    (tmp_path / "submission.yaml").write_text(SUBMISSION)
    return tmp_path


def test_a_submissions_table_is_read_by_its_name(submission):
    path = submission / "submission.yaml"
    first = pipidecay.read_table(path, table="Table 1")
    assert first.values.tolist() == CONTENTS and first.name == "Table 1"
    assert first.values_path == str(submission / "values.yaml")
    second = pipidecay.read_table(path, table="Table 2", errors=["stat"])
    assert second.values.tolist() == [100.0, 200.0, 50.0] and second.name == "Table 2"
    np.testing.assert_allclose(second.errors, [3.0, 4.0, 2.0], rtol=1e-15)
    # A data file with its own covariance file beside it.
    c = submission / "c.yaml"
    c.write_text(_covariance_yaml([(i, j, COVARIANCE[i - 1, j - 1]) for i in range(1, 5)
                                   for j in range(1, 5)]))
    assert np.array_equal(pipidecay.read_table(path, c, table="Table 1").covariance,
                          COVARIANCE)


@pytest.mark.parametrize("edit, table, message", [
    (None, "Table 3", "submission.yaml: no table named 'Table 3'; the tables are "
                      "'Table 1', 'Table 2'"),
    (None, "table 1", "no table named 'table 1'"),
    (None, 1, "table must be the name of a table (a text), not int"),
    (("more/labelled.yaml", "/etc/passwd"), "Table 2",
     "submission.yaml: document 3.data_file: '/etc/passwd' is an absolute path"),
    (("more/labelled.yaml", "more/../../x.yaml"), "Table 2",
     "document 3.data_file: 'more/../../x.yaml' leaves the submission's folder"),
    (("more/labelled.yaml", "out/x.yaml"), "Table 2",
     "document 3.data_file: 'out/x.yaml' leads out of the submission's folder"),
    (("more/labelled.yaml", "absent.yaml"), "Table 2", "absent.yaml: cannot be read"),
    (("data_file: more/labelled.yaml", "file: more/labelled.yaml"), "Table 2",
     "submission.yaml: document 3: 'data_file' is missing"),
    (("Table 2", "Table 1"), "Table 1",
     "submission.yaml: the name 'Table 1' is given to documents 2 and 3"),
    (("values.yaml", "more/broken.yaml"), "Table 1",
     "more/broken.yaml: dependent_variables[0].values[1]: 'errors' is missing"),
])
def test_a_submissions_table_refused(submission, tmp_path_factory, edit, table, message):
    outside = tmp_path_factory.mktemp("outside")
    (outside / "x.yaml").write_text(LABELLED)
    (submission / "out").symlink_to(outside)
    (submission / "more" / "broken.yaml").write_text(
        _yaml_values(GOOD_BINS, [GOOD_VALUES[0], "{value: 12}"]))
    path = submission / "submission.yaml"
    if edit is not None:
        path.write_text(SUBMISSION.replace(*edit))
    with pytest.raises(ValueError) as e:
        pipidecay.read_table(path, table=table)
    assert message in str(e.value)


def test_submission_and_data_table_told_apart(submission):
    with pytest.raises(ValueError, match="submission.yaml: 3 YAML documents; a data table "
                                         "is one .* read one with table=NAME"):
        pipidecay.read_table(submission / "submission.yaml")
    one = submission / "one.yaml"
    one.write_text("name: Table 1\ndata_file: values.yaml\n")
    with pytest.raises(ValueError, match="one.yaml: a submission file listing tables: read "
                                         "one with table=NAME"):
        pipidecay.read_table(one)
    with pytest.raises(ValueError, match="values.yaml: a data table, not a submission"):
        pipidecay.read_table(submission / "values.yaml", table="Table 1")


def test_command_reads_a_submissions_table(submission):
    from pipidecay import cli
    import io
    path = str(submission / "submission.yaml")
    out, err = io.StringIO(), io.StringIO()
    assert cli.main(["fit-table", path, "--table", "Table 1", *TWO_BODY, "--json"], out,
                    err) in (0, 1), err.getvalue()
    assert json.loads(out.getvalue())["ndf"] == 1
    out, err = io.StringIO(), io.StringIO()
    assert cli.main(["fit-table", path, "--table", "Table 2", "--errors", "stat",
                     "--errors", "sys", "--fix", "a00=1", "--fix", "a20=0.5", *TWO_BODY,
                     "--json"], out, err) in (0, 1), err.getvalue()
    assert json.loads(out.getvalue())["ndf"] == 1
    for args, message in ((["--table", "Table 9"], "no table named 'Table 9'; the tables "
                                                   "are 'Table 1', 'Table 2'"),
                          (["--table", "Table 2", "--errors", "total"],
                           "no error has the label 'total'")):
        out, err = io.StringIO(), io.StringIO()
        assert cli.main(["fit-table", path, *args, *TWO_BODY], out, err) == 1
        assert err.getvalue().count("\n") == 1 and message in err.getvalue(), err.getvalue()


# --- bounded reading ---

def _read_in_a_process(path, memory=2**30, timeout=120):
    """read_table(path) in a process of its own under an address-space limit: its exit
    status and its output (the message of a ValueError, or "read")."""
    import resource
    code = ("import sys, pipidecay\ntry:\n    pipidecay.read_table(sys.argv[1])\n"
            "    print('read')\nexcept ValueError as e:\n    print(e)\n")

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True,
                       text=True, timeout=timeout, preexec_fn=limit, env=env,
                       stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.strip()


def test_hostile_yaml_is_refused_without_expanding_it(tmp_path):
    """1 KB of nested aliases (2^30 leaves expanded) as a bin's value, 50 000 nested
    brackets or dashes (which crash the YAML library's recursive loader), a value of a
    million digits: each refused, in a process limited to 1 GB, with a message of one
    line naming the place."""
    lines = ["a0: &a0 [x, x]"] + [f"a{k}: &a{k} [*a{k - 1}, *a{k - 1}]" for k in range(1, 31)]
    lines += ["independent_variables:", "- values: [{low: 0, high: 0.1}]",
              "- values: [{low: 0, high: 0.1}]", "dependent_variables:",
              "- values: [{value: *a30, errors: [{symerror: 1}]}]"]
    (tmp_path / "aliases.yaml").write_text("\n".join(lines) + "\n")
    (tmp_path / "brackets.yaml").write_text("[" * 50000 + "]" * 50000 + "\n")
    (tmp_path / "dashes.yaml").write_text("- " * 50000 + "1\n")
    # A value of a million digits and a letter (a pattern that backtracks takes hours).
    (tmp_path / "digits.yaml").write_text(_yaml_values(GOOD_BINS, [
        GOOD_VALUES[0], "{value: " + "9" * 10**6 + "x, errors: [{symerror: 1}]}"]))
    for name, message in (("aliases.yaml", "line 1, column 5: an anchor (&a0): anchors "
                                           "and aliases are not read in tables"),
                          ("brackets.yaml", "line 1, column 33: collections nested deeper "
                                            "than 32 levels"),
                          ("dashes.yaml", "line 1, column 65: collections nested deeper "
                                          "than 32 levels"),
                          ("digits.yaml", "dependent_variables[0].values[1].value: '"
                                          + "9" * 35 + "...' is not a number")):
        status, out = _read_in_a_process(tmp_path / name)
        assert status == 0 and out == f"{tmp_path / name}: {message}", (name, status, out)


@pytest.mark.parametrize("text, message", [
    ("a: &x 1\nb: *x\n", "line 1, column 4: an anchor (&x): anchors and aliases"),
    ("a: *x\n", "line 1, column 4: an alias (*x): anchors and aliases"),
    ("independent_variables: !!python/object:os.system [1]\n",
     "line 1, column 24: a tag (!!python/object:os.system): tags are not read in tables"),
    ("a: !!str 5\n", "line 1, column 4: a tag (!!str)"),
    ("a: !local 5\n", "line 1, column 4: a tag (!local)"),
    ("a: 1\nb: 2\na: 3\n", "line 3, column 1: the key 'a' appears again in the mapping"),
    ("? [1, 2]\n: 3\n", "line 1, column 3: a mapping's key is a list, not a scalar"),
    ("[" * 33 + "]" * 33, "line 1, column 33: collections nested deeper than 32 levels"),
])
def test_yaml_outside_the_subset_read(tmp_path, text, message):
    path = tmp_path / "v.yaml"
    path.write_text(text)
    with pytest.raises(ValueError) as e:
        pipidecay.read_table(path)
    assert str(e.value).startswith(f"{path}: ") and message in str(e.value), str(e.value)


# Numerals of YAML 1.1 that it reads as numbers other than the decimal they look like
# (0100 = 64, 3:14 = 194, 0x64 = 100, 1_0_0 = 100), quoted or not: refused, naming the
# entry; YAML 1.2's decimals (1e3 without a point included) read.
@pytest.mark.parametrize("value, message", [
    ("0100", "'0100' is not a number (a leading zero"),
    ("'0100'", "'0100' is not a number (a leading zero"),
    ("-007", "'-007' is not a number (a leading zero"),
    ("3:14", "'3:14' is not a number (only plain decimal numbers are read, not sexagesimal"),
    ("0x64", "'0x64' is not a number (only plain decimal numbers are read, not hexadecimal"),
    ("0o17", "'0o17' is not a number (only plain decimal numbers are read, not hexadecimal"),
    ("1_0_0", "'1_0_0' is not a number (only plain decimal numbers are read, without digit "
              "groups)"),
    ("1_000.5", "'1_000.5' is not a number (only plain decimal numbers are read, without "
                "digit groups)"),
    ("yes", "'yes' is not a number"),
    ("0100%", "'0100%' is not a number (a leading zero"),
])
def test_yaml_1_1_numerals_are_refused(tmp_path, value, message):
    path = tmp_path / "v.yaml"
    error = "symerror: 1" if not value.endswith("%") else f"symerror: {value}"
    number = value if not value.endswith("%") else "10"
    path.write_text(_yaml_values(GOOD_BINS, [GOOD_VALUES[0],
                                             f"{{value: {number}, errors: [{{{error}}}]}}"]))
    with pytest.raises(ValueError) as e:
        pipidecay.read_table(path)
    where = ".errors[0].symerror" if value.endswith("%") else ".value"
    assert f"dependent_variables[0].values[1]{where}: {message}" in str(e.value), \
        str(e.value)


def test_yaml_1_2_decimals_read(tmp_path):
    path = tmp_path / "v.yaml"
    path.write_text(_yaml_values(GOOD_BINS, [
        "{value: 1e3, errors: [{symerror: .5}]}", "{value: '+2.', errors: [{symerror: 0}, "
        "{symerror: 1.5E-1}]}"]).replace("{low: -0.4,", "{low: -.4,"))
    t = pipidecay.read_table(path)
    assert t.values.tolist() == [1000.0, 2.0] and t.x_low[0] == -0.4
    np.testing.assert_allclose(t.errors, [0.5, 0.15], rtol=1e-15)


@pytest.mark.parametrize("value, shown", [
    ("'" + "9" * 10000 + "x'", "value: '" + "9" * 35 + "...' is not a number"),
    ("[" + ", ".join(["1"] * 1000) + "]", "value: a list is not a number"),
    ("{a: 1, b: 2}", "value: a mapping is not a number"),
], ids=["long text", "long list", "mapping"])
def test_messages_show_no_large_input(tmp_path, value, shown):
    path = tmp_path / "v.yaml"
    path.write_text(_yaml_values(GOOD_BINS, [GOOD_VALUES[0],
                                             f"{{value: {value}, errors: [{{symerror: 1}}]}}"]))
    with pytest.raises(ValueError) as e:
        pipidecay.read_table(path)
    assert shown in str(e.value) and len(str(e.value)) < len(str(path)) + 120, str(e.value)


def test_qualifier_messages_show_no_large_input(tmp_path):
    path = tmp_path / "v.yaml"
    path.write_text((DATA / "values.yaml").read_text().replace(
        "  - {name: RE, value: ETA --> PI+ PI- PI0}\n",
        "  - {name: density, value: '" + "yes" * 5000 + "'}\n"))
    with pytest.raises(ValueError, match=r"qualifiers\[0\]\.value: 'yesyes[yes]*\.\.\.' is "
                                         "not true or false") as e:
        pipidecay.read_table(path)
    assert len(str(e.value)) < len(str(path)) + 120


@pytest.mark.parametrize("name", ["values.txt", "values.yaml"])
def test_a_byte_order_mark_is_read_past(tmp_path, name):
    path = tmp_path / name
    path.write_bytes(b"\xef\xbb\xbf" + (DATA / name).read_bytes())
    t = pipidecay.read_table(path)
    assert t.values.tolist() == CONTENTS
    assert np.array_equal(t.covariance, pipidecay.read_table(DATA / name).covariance)


def test_tables_of_more_bins_than_the_cap_are_refused(tmp_path):
    n = T.MAX_TABLE_BINS + 1
    path = tmp_path / "many.txt"
    path.write_text("".join(f"{1e-5 * b:.5f} {1e-5 * (b + 1):.5f} -0.1 0.1 10 1\n"
                            for b in range(n)))
    with pytest.raises(ValueError, match=f"many.txt: {n} bins, more than the "
                                         f"{T.MAX_TABLE_BINS} a table may have"):
        pipidecay.read_table(path)
    edges = np.arange(n) * 1e-5
    with pytest.raises(ValueError, match=f"table: {n} bins, more than the"):
        T.Table(edges, edges + 1e-5, np.zeros(n), np.ones(n), np.ones(n), np.eye(1))
    path.write_text(_yaml_values([(1e-5 * b, 1e-5 * (b + 1), -0.1, 0.1) for b in range(n)],
                                 ["{value: 1, errors: [{symerror: 1}]}"] * n))
    path = path.rename(tmp_path / "many.yaml")
    with pytest.raises(ValueError, match=f"many.yaml: dependent_variables.0..values: {n} "
                                         "bins, more than the"):
        pipidecay.read_table(path)


# --- bin integrals ---

def _adaptive_bin_integral(model, a, xl, xh, yl, yh):
    """integral over (the rectangle and the plot) of |A|^2 by nested adaptive quadrature
    (scipy quad), with the kinks of the amplitude and the corners of the clipped region
    as break points."""
    from scipy.integrate import quad
    geo = Geometry.of(model)
    kinks = model.kinks
    ymin, ymax = (float(v) for v in model.y_range())
    lo_y, hi_y = max(yl, ymin), min(yh, ymax)

    def inner(y):
        lo, hi = (float(v) for v in model.x_range(y))
        lo, hi = max(lo, xl), min(hi, xh)
        if not hi > lo:
            return 0.0
        points = [float(f(k, y)) for k in kinks for f in (geo.x_of_t, geo.x_of_u)]
        points = [p for p in points if lo < p < hi]
        return quad(lambda x: abs(model.amplitude(x, y, a)) ** 2, lo, hi,
                    points=points or None, epsabs=0, epsrel=1e-12, limit=200)[0]

    points = [float(geo.y_of_s(k)) for k in kinks]
    for k in kinks:
        points += geo.crossings(k, "t") + geo.crossings(k, "u")
    points += geo.x_line_crossings(xl) + geo.x_line_crossings(xh)
    points = sorted(p for p in points if lo_y < p < hi_y)
    value, error = quad(inner, lo_y, hi_y, points=points or None, epsabs=0, epsrel=1e-11,
                        limit=200)
    assert error < 1e-9 * abs(value)
    return value


@pytest.mark.parametrize("rectangle", [
    (0.3, 0.9, 0.2, 0.75),     # cut by the boundary on two sides, the u kink inside
    (-0.5, -0.1, -1.1, -0.7),  # cut at the bottom of the plot
    (-0.2, 0.2, -0.3, 0.1),    # wholly inside
])
def test_bin_integrals_against_adaptive_quadrature(model, rectangle):
    a = np.array([1.0, 0.8, 0.5])
    xl, xh, yl, yh = rectangle
    # The bin among others, not all adjacent.
    t = T.Table([xl, -0.8, 0.0], [xh, -0.6, 0.1], [yl, -0.2, -0.9], [yh, 0.0, -0.8],
                [1.0, 1.0, 1.0], np.eye(3))
    got = T.bin_integrals(model, t, a)[0]
    want = _adaptive_bin_integral(model, a, xl, xh, yl, yh)
    # 1e-9 at the default 16 nodes on the first bin, 4e-5 at 8.
    assert got == pytest.approx(want, rel=1e-7)


def test_bin_matrices_of_a_grid_sum_to_the_normalisation(model):
    """A grid covering the plot, its bins given in shuffled order: the bins add up to the
    normalisation integral over the whole plot, and agree with the binned fit's cells."""
    from pipidecay.analysis.costs import bin_normalisation, normalisation_matrix
    xe = np.linspace(-0.9, 0.9, 7)
    ye = np.linspace(-1.0, 0.73, 6)
    cells = [(i, j) for i in range(6) for j in range(5)]
    reference = bin_normalisation(model, xe, ye, n=24)
    inside = [c for c, r in zip(cells, reference) if np.trace(r) > 0]
    order = np.random.default_rng(3).permutation(len(inside))
    chosen = [inside[k] for k in order]
    t = T.Table([xe[i] for i, _ in chosen], [xe[i + 1] for i, _ in chosen],
                [ye[j] for _, j in chosen], [ye[j + 1] for _, j in chosen],
                np.ones(len(chosen)), np.eye(len(chosen)))
    r, area = T.bin_matrices(model, t)
    whole = normalisation_matrix(model, 24).real
    np.testing.assert_allclose(r.sum(axis=0), whole, rtol=1e-7, atol=1e-9 * np.abs(whole).max())
    for k, (i, j) in enumerate(chosen):
        np.testing.assert_allclose(r[k], reference[i * 5 + j], rtol=1e-6,
                                   atol=1e-8 * np.abs(reference[i * 5 + j]).max())
    assert np.all(area > 0) and area.sum() == pytest.approx(2.190092750886817, rel=1e-8)


def test_edges_within_rounding_are_merged():
    # Bins of width 0.1 sharing edges that differ by 1e-9 (1e-8 of the width) in one
    # place and by 1e-5 (1e-4 of the width: two edges) in another.
    low = np.array([0.0, 0.1 + 1e-9, 0.2, 0.3 + 1e-5])
    high = np.array([0.1, 0.2, 0.3, 0.4])
    edges, lo, hi = T.merged_edges(low, high)
    np.testing.assert_allclose(edges, [0.0, 0.1 + 5e-10, 0.2, 0.3, 0.3 + 1e-5, 0.4],
                               rtol=0, atol=1e-17)
    assert lo.tolist() == [0, 1, 2, 4] and hi.tolist() == [1, 2, 3, 5]
    # Exact edges stay as they are.
    edges, lo, hi = T.merged_edges([0.3, 0.1], [0.4, 0.3])
    assert edges.tolist() == [0.1, 0.3, 0.4] and lo.tolist() == [1, 0] and hi.tolist() == [2, 1]


def _random_bins(model, count, seed, size=0.08):
    """count rectangles at random places with their centres inside the plot: all edges
    distinct, so that a grid of all the edges has about (2 count)^2 cells."""
    rng = np.random.default_rng(seed)
    x0, y0 = [], []
    while len(x0) < count:
        x, y = rng.uniform(-0.9, 0.9), rng.uniform(-1.0, 0.7)
        if model.inside(x + size / 2, y + size / 2):
            x0.append(x)
            y0.append(y)
    x0, y0 = np.array(x0), np.array(y0)
    w = size * rng.uniform(0.5, 1.5, (2, count))
    return T.Table(x0, x0 + w[0], y0, y0 + w[1], np.ones(count), np.eye(count))


def test_scattered_bins_are_integrated_on_their_own(model, monkeypatch):
    """Bins with no edges in common: each integrated on its own, in agreement with the
    grid of all their edges (forced here; 70 x 70 cells) and, for a bin cut by the
    boundary, with the adaptive integration."""
    t = _random_bins(model, 35, 4)
    a = np.array([1.0, 0.8, 0.5])
    own, own_area = T.bin_matrices(model, t)
    monkeypatch.setattr(T, "_use_grid", lambda *args: True)
    grid, grid_area = T.bin_matrices(model, t)
    monkeypatch.undo()
    q_own = np.einsum("bkl,k,l->b", own, a, a)
    q_grid = np.einsum("bkl,k,l->b", grid, a, a)
    np.testing.assert_allclose(q_own, q_grid, rtol=1e-8)
    np.testing.assert_allclose(own_area, grid_area, rtol=1e-10)
    cut = int(np.argmin(own_area / t.areas))
    assert own_area[cut] < 0.9 * t.areas[cut]
    want = _adaptive_bin_integral(model, a, t.x_low[cut], t.x_high[cut], t.y_low[cut],
                                  t.y_high[cut])
    assert q_own[cut] == pytest.approx(want, rel=1e-8)


def _integrals_in_a_process(code, memory=2**30, timeout=300):
    """The output of code (run in a process of its own under an address-space limit),
    or the way it failed."""
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       timeout=timeout, preexec_fn=limit, env=env, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr[-2000:]
    return r.stdout


def test_edges_rounded_or_scattered_stay_within_memory():
    """The 371 bins of a grid like the KLOE-2 table (dX = 2/31, dY = 0.1, the bins inside
    the plot of the eta), each bin's edges moved by up to 1e-9, and 2000 bins without
    common edges: the integrals of each in a process limited to 1 GB (with every edge a
    panel end they asked for 2 GB and more), the moved grid's equal to the exact grid's
    to 1e-7."""
    code = (
        "import numpy as np, pipidecay\n"
        "from pipidecay.analysis import table as T\n"
        "m = pipidecay.Model(rescattering='two-body', imax=2, lmax=1, M=0.547862)\n"
        "xe = (2 * np.arange(-15, 17) - 1) / 31.0\n"
        "ye = np.round(np.arange(-1.0, 1.0001, 0.1), 12)\n"
        "x0, y0 = (v.ravel() for v in np.meshgrid(xe[:-1], ye[:-1], indexing='ij'))\n"
        "x1, y1 = (v.ravel() for v in np.meshgrid(xe[1:], ye[1:], indexing='ij'))\n"
        "inside = np.ones(x0.size, bool)\n"
        "for cx, cy in ((x0, y0), (x0, y1), (x1, y0), (x1, y1)):\n"
        "    inside &= np.asarray(m.inside(cx, cy), bool)\n"
        "x0, x1, y0, y1 = x0[inside], x1[inside], y0[inside], y1[inside]\n"
        "n = x0.size\n"
        "rng = np.random.default_rng(5)\n"
        "move = lambda v: v + 1e-9 * rng.uniform(-1, 1, n)\n"
        "a = {(0, 0): 1.0, (1, 1): 0.35, (2, 0): 0.02}\n"
        "exact = T.bin_integrals(m, T.Table(x0, x1, y0, y1, np.ones(n), np.eye(n)), a)\n"
        "moved = T.Table(move(x0), move(x1), move(y0), move(y1), np.ones(n), np.eye(n))\n"
        "print(n, np.max(np.abs(T.bin_integrals(m, moved, a) / exact - 1)))\n"
        "rng = np.random.default_rng(6)\n"
        "k = 2000\n"
        "x, y = rng.uniform(-0.9, 0.85, 4 * k), rng.uniform(-1.0, 0.95, 4 * k)\n"
        "keep = np.flatnonzero(m.inside(x + 0.025, y + 0.025))[:k]\n"
        "x, y = x[keep], y[keep]\n"
        "t = T.Table(x, x + 0.05, y, y + 0.05, np.ones(k), np.eye(k))\n"
        "print(k, int(np.sum(T.bin_matrices(m, t)[1] > 0)))\n")
    lines = _integrals_in_a_process(code).split("\n")
    n, difference = lines[0].split()
    assert int(n) == 371 and float(difference) < 1e-7
    assert lines[1].split()[0] == "2000" and int(lines[1].split()[1]) == 2000


def test_a_bin_outside_the_plot_is_refused(model):
    t = T.Table([-0.2, -0.1], [0.2, 0.1], [-0.3, 0.73], [0.1, 0.9], [1.0, 1.0], np.eye(2),
                values_path="v.yaml")
    with pytest.raises(ValueError, match=r"v.yaml: bin 1 \(x in \[-0.1, 0.1\], y in "
                                         r"\[0.73, 0.9\]\) lies outside the Dalitz plot"):
        T.bin_matrices(model, t)


# --- the chi2 ---

def _small_table(model, correlated=True):
    xe = np.linspace(-0.8, 0.8, 5)
    ye = np.linspace(-1.0, 0.7, 5)
    X0, Y0 = np.meshgrid(xe[:-1], ye[:-1], indexing="ij")
    X1, Y1 = np.meshgrid(xe[1:], ye[1:], indexing="ij")
    n = X0.size
    values = 100.0 + 10.0 * np.arange(n)
    rng = np.random.default_rng(5)
    g = rng.normal(size=(n, n))
    v = np.diag(values) + (0.05 * g @ g.T if correlated else 0.0)
    return T.Table(X0.ravel(), X1.ravel(), Y0.ravel(), Y1.ravel(), values, v)


@pytest.mark.parametrize("density", [False, True])
def test_chi2_and_its_gradient(model, density):
    t = _small_table(model)
    t.density = density
    cost = table_cost(model, t)
    assert cost.channels == model.channels and cost.errordef == 1.0 and cost.points == 16
    assert [e.name for e in cost.extras] == ["norm"]
    assert cost.extras[0].lower == 0.0 and cost.extras[0].upper is None
    a = np.array([1.0, 0.7, -0.4])
    e = np.array([cost.extras[0].start * 1.1])
    # chi2 by a direct inverse.
    q = T.bin_integrals(model, t, a)
    r = t.values - e[0] * q
    assert cost.value(a, e) == pytest.approx(r @ np.linalg.solve(t.covariance, r), rel=1e-10)
    ga, ge = cost.gradient(a, e)
    step = 1e-6
    for k in range(3):
        d = np.zeros(3)
        d[k] = step
        fd = (cost.value(a + d, e) - cost.value(a - d, e)) / (2 * step)
        assert ga[k] == pytest.approx(fd, rel=1e-6, abs=1e-6 * np.abs(ga).max())
    h = step * e[0]
    fd = (cost.value(a, e + h) - cost.value(a, e - h)) / (2 * h)
    assert ge[0] == pytest.approx(fd, rel=1e-6)


def test_norm_start_is_the_least_squares_norm(model):
    t = _small_table(model, correlated=False)
    a = np.array([1.0, 0.3, 0.2])
    cost = table_cost(model, t, start=a)
    # At the least-squares norm the chi2 is stationary in norm.
    assert cost.gradient(a, [cost.extras[0].start])[1][0] == pytest.approx(0.0, abs=1e-8)


def _spoiled(t, v):
    return T.Table(t.x_low, t.x_high, t.y_low, t.y_high, t.values, v)


@pytest.mark.parametrize("kind, message", [("singular", "singular"),
                                           ("indefinite", "not positive definite"),
                                           ("zero", "not positive definite")])
def test_singular_or_indefinite_covariance_is_refused(model, kind, message):
    t = _small_table(model, correlated=False)
    n = len(t)
    sd = np.sqrt(t.values)
    if kind == "singular":
        # A table normalised to a fixed sum: the covariance loses one rank.
        p = np.eye(n) - np.full((n, n), 1.0 / n)
        v = (p * sd) @ (p * sd).T
    elif kind == "indefinite":
        v = np.diag(t.values)
        v[0, 1] = v[1, 0] = 2.0 * sd[0] * sd[1]
    else:
        v = np.diag(t.values)
        v[3, 3] = 0.0
    with pytest.raises(ValueError, match=message):
        table_cost(model, _spoiled(t, v))


# --- fits ---

TRUTH = {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}


def _grid_table(model, seed, events=2.0e5, nx=8, ny=7, truth=None):
    """A table made from the model: the cells of a grid over the plot's bounding box that
    overlap the plot (many cut by the boundary), contents events * the truth's shape, and
    a known non-diagonal covariance (Poisson variances, a 3 % normalisation common to all
    bins and a 2 % systematic correlated over 0.3 in (x, y)); the values carry Gaussian
    noise drawn from it (seeded). Returns the table and the true norm."""
    from pipidecay.analysis.costs import bin_normalisation
    from pipidecay.analysis.quadrature import box
    (xmin, xmax), (ymin, ymax) = box(model)
    xe = np.linspace(xmin, xmax, nx + 1)
    ye = np.linspace(ymin, ymax, ny + 1)
    X0, Y0 = (v.ravel() for v in np.meshgrid(xe[:-1], ye[:-1], indexing="ij"))
    X1, Y1 = (v.ravel() for v in np.meshgrid(xe[1:], ye[1:], indexing="ij"))
    inside = np.einsum("bkk->b", bin_normalisation(model, xe, ye)) > 0.0
    x0, x1, y0, y1 = X0[inside], X1[inside], Y0[inside], Y1[inside]
    q = T.bin_integrals(model, T.Table(x0, x1, y0, y1, np.ones(x0.size), np.eye(x0.size)),
                        TRUTH if truth is None else truth)
    norm = events / q.sum()
    mu = norm * q
    cx, cy = 0.5 * (x0 + x1), 0.5 * (y0 + y1)
    d2 = (cx[:, None] - cx[None, :]) ** 2 + (cy[:, None] - cy[None, :]) ** 2
    v = (np.diag(mu) + np.outer(0.03 * mu, 0.03 * mu)
         + np.outer(0.02 * mu, 0.02 * mu) * np.exp(-d2 / (2 * 0.3**2)))
    values = mu + np.linalg.cholesky(v) @ np.random.default_rng(seed).standard_normal(mu.size)
    return T.Table(x0, x1, y0, y1, values, v), norm


def _fisher_errors(model, table, a, norm, fixed=((0, 0),)):
    """Errors of (free coefficients, norm) from the Fisher matrix J^T V^-1 J, J the
    derivatives of the bins' predictions by central differences: an estimate independent
    of the minimiser's HESSE."""
    channels = model.channels
    free = [k for k, c in enumerate(channels) if c not in fixed]
    r, _ = T.bin_matrices(model, table)

    def mu(theta):
        v = np.array(a, dtype=float)
        v[free] = theta[:-1]
        return theta[-1] * np.einsum("bkl,k,l->b", r, v, v)

    theta = np.concatenate([np.asarray(a, dtype=float)[free], [norm]])
    jac = np.empty((len(table), theta.size))
    for k in range(theta.size):
        h = 1e-6 * max(abs(theta[k]), 1e-3)
        up, down = theta.copy(), theta.copy()
        up[k] += h
        down[k] -= h
        jac[:, k] = (mu(up) - mu(down)) / (2 * h)
    fisher = jac.T @ np.linalg.solve(table.covariance, jac)
    return np.sqrt(np.diag(np.linalg.inv(fisher)))


def test_fit_of_a_table_made_from_the_model(model):
    """Forty tables of the truth with correlated noise: chi2 / ndf averages 1, the pulls
    of the coefficients and of norm have mean 0 and width 1, the errors are those of the
    Fisher matrix, and chi2 is (d - mu)^T V^-1 (d - mu) at the minimum."""
    pulls, chi2 = [], []
    for seed in range(40):
        table, norm = _grid_table(model, seed)
        r = pipidecay.fit_table(model, table)
        assert r.valid, r.reason
        assert r.free == [(1, 1), (2, 0), "norm"] and r.errors[(0, 0)] == 0.0
        assert r.ndf == len(table) - 3 and r.nll is None
        chi2.append(r.chi2 / r.ndf)
        pulls.append([(r.values[c] - TRUTH[c]) / r.errors[c] for c in ((1, 1), (2, 0))]
                     + [(r.values["norm"] - norm) / r.errors["norm"]])
        if seed == 0:
            a = r.coefficients()
            mu = r.values["norm"] * T.bin_integrals(model, table, a)
            d = table.values - mu
            assert r.chi2 == pytest.approx(d @ np.linalg.solve(table.covariance, d), rel=1e-8)
            assert r.pvalue == pytest.approx(__import__("scipy").stats.chi2.sf(r.chi2, r.ndf))
            fisher = _fisher_errors(model, table, a, r.values["norm"])
            np.testing.assert_allclose([r.errors[(1, 1)], r.errors[(2, 0)], r.errors["norm"]],
                                       fisher, rtol=0.02)
    ndf = r.ndf
    pulls = np.array(pulls)
    assert abs(np.mean(chi2) - 1.0) < 3.0 * np.sqrt(2.0 / ndf / len(chi2))
    assert np.all(np.abs(pulls.mean(axis=0)) < 3.0 / np.sqrt(len(pulls)))
    # The width of 40 pulls scatters by 1 / sqrt(80) about 1.
    width = pulls.std(axis=0)
    assert np.all(np.abs(width - 1.0) < 3.0 / np.sqrt(2 * len(pulls))), width


def test_densities_fit_as_the_contents(model):
    contents, _ = _grid_table(model, 3)
    scale = 1.0 / contents.areas
    density = T.Table(contents.x_low, contents.x_high, contents.y_low, contents.y_high,
                      contents.values * scale, contents.covariance * np.outer(scale, scale),
                      density=True)
    a = pipidecay.fit_table(model, contents)
    b = pipidecay.fit_table(model, density)
    for k in ((1, 1), (2, 0), "norm"):
        assert b.values[k] == pytest.approx(a.values[k], rel=1e-5)
        assert b.errors[k] == pytest.approx(a.errors[k], rel=1e-3)
    assert b.chi2 == pytest.approx(a.chi2, rel=1e-6)


def test_fixed_norm_and_start_values(model):
    table, norm = _grid_table(model, 4)
    r = pipidecay.fit_table(model, table, fixed={"a00": 1.0, "norm": norm},
                            start={"a11": 0.7, (2, 0): 0.4})
    assert r.valid and "norm" not in r.free
    assert r.values["norm"] == pytest.approx(norm, rel=1e-14) and r.errors["norm"] == 0.0
    assert r.ndf == len(table) - 2
    free = pipidecay.fit_table(model, table)
    # Fixing norm at its truth shrinks the coefficients' errors.
    assert r.errors[(1, 1)] < free.errors[(1, 1)]


@pytest.mark.parametrize("seed", [1, 6, 9])
def test_fit_reaches_the_minimum_from_the_default_start(seed):
    """Five channels and norm ~ 1e5: tables on which MIGRAD, handed norm in its own units
    next to coefficients ~ 1, stops early at a chi2 larger by about 60. fit_table reaches
    the minimum found from a start at the truth, and so does fit_joint with the table as
    its one part (the same minimiser, from the same start) and a joint fit of the table
    with a sample of 2000 events."""
    model = pipidecay.Model(rescattering="two-body")
    truth = {(0, 0): 1.0, (0, 2): 0.4, (1, 1): 0.8, (2, 0): 0.5, (2, 2): 0.3}
    table, norm = _grid_table(model, seed, nx=10, ny=9, truth=truth)
    r = pipidecay.fit_table(model, table)
    best = pipidecay.fit_table(model, table, start=truth)
    joint = pipidecay.fit_joint([{"model": model, "table": table}])
    assert r.valid and best.valid and joint.valid, joint.reason
    assert r.chi2 == pytest.approx(best.chi2, abs=1e-3)
    assert joint.chi2 == pytest.approx(r.chi2, abs=1e-6)
    assert joint.free == r.free and joint.ndf == r.ndf
    for c in model.channels[1:]:
        assert r.values[c] == pytest.approx(best.values[c], abs=0.05 * best.errors[c])
    for k in r.free:
        assert joint.values[k] == pytest.approx(r.values[k], abs=1e-3 * r.errors[k]), k
        assert joint.errors[k] == pytest.approx(r.errors[k], rel=1e-3), k
    x, y = pipidecay.generate(model, truth, 2000, seed=seed + 100)
    parts = [{"model": model, "x": x, "y": y}, {"model": model, "table": table}]
    both = pipidecay.fit_joint(parts)
    near = pipidecay.fit_joint(parts, start=dict(truth, norm=norm))
    assert both.valid and near.valid, both.reason
    assert both.nll + both.chi2 / 2 == pytest.approx(near.nll + near.chi2 / 2, abs=1e-3)


def test_fit_table_refuses(model):
    table, _ = _grid_table(model, 5)
    with pytest.raises(ValueError, match="is not a channel"):
        pipidecay.fit_table(model, table, fixed={(3, 3): 1.0})
    with pytest.raises(ValueError, match="Table"):
        pipidecay.fit_table(model, {"values": [1.0]})
    few = T.Table(table.x_low[:3], table.x_high[:3], table.y_low[:3], table.y_high[:3],
                  table.values[:3], table.covariance[:3, :3])
    with pytest.raises(ValueError, match="3 events or bins for 3 free parameters"):
        pipidecay.fit_table(model, few)


@pytest.mark.parametrize("nodes", [1, 7, 129, 2.5, 16.0, True, "16", None])
def test_nodes_below_the_minimum_or_not_integers_are_refused(model, nodes):
    """nodes=1 fits the docs' table to chi2 262 instead of 37 and nodes=2.5 was taken as
    2: both refused, naming the value."""
    table, _ = _grid_table(model, 5)
    with pytest.raises(ValueError, match=r"nodes \(per panel of the bin integrals\) must "
                                         rf"be an integer from 8 to 128, not {nodes!r}"):
        pipidecay.fit_table(model, table, nodes=nodes)
    with pytest.raises(ValueError, match="must be an integer from 8 to 128"):
        T.bin_integrals(model, table, TRUTH, nodes=nodes)


def test_nodes_at_the_minimum_fit(model):
    table, _ = _grid_table(model, 5)
    at_8 = pipidecay.fit_table(model, table, nodes=np.int64(8))
    at_16 = pipidecay.fit_table(model, table)
    assert at_8.valid and at_8.chi2 == pytest.approx(at_16.chi2, abs=0.01)


# --- the command line ---

TWO_BODY = ["--rescattering", "two-body", "--imax", "2", "--lmax", "1", "--quiet"]


@pytest.fixture(scope="module")
def table_files(model, tmp_path_factory):
    d = tmp_path_factory.mktemp("tables")
    table, _ = _grid_table(model, 11)
    table.write_yaml(d / "values.yaml", d / "cov.yaml")
    return d, table


def test_command_json_is_the_fit_in_process(model, table_files):
    d, table = table_files
    read = pipidecay.read_table(d / "values.yaml", d / "cov.yaml")
    assert np.array_equal(read.values, table.values)
    assert np.array_equal(read.covariance, 0.5 * (table.covariance + table.covariance.T))
    r = subprocess.run([sys.executable, "-m", "pipidecay", "fit-table", "values.yaml",
                        "--covariance", "cov.yaml", *TWO_BODY, "--json"], cwd=d,
                       capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    ref = pipidecay.fit_table(model, read)
    for name, key in (("a11", (1, 1)), ("a20", (2, 0)), ("norm", "norm")):
        assert out["values"][name] == pytest.approx(ref.values[key], rel=1e-6)
        assert out["errors"][name] == pytest.approx(ref.errors[key], rel=1e-4)
    assert out["values"]["a00"] == 1.0 and out["errors"]["a00"] == 0.0
    assert out["norm"] == out["values"]["norm"]
    assert out["chi2"] == pytest.approx(ref.chi2, rel=1e-6) and out["ndf"] == ref.ndf
    assert out["pvalue"] == pytest.approx(ref.pvalue, rel=1e-4)
    assert out["free"] == ["a11", "a20", "norm"] and out["valid"] is True
    assert np.array(out["correlation"]).shape == (3, 3)


def test_command_text_output(table_files):
    from pipidecay import cli
    import io
    d, _ = table_files
    out, err = io.StringIO(), io.StringIO()
    status = cli.main(["fit-table", str(d / "values.yaml"), "--covariance", str(d / "cov.yaml"),
                       *TWO_BODY, "--fix", "a00=2", "--start", "a11=1.2", "--minos"], out, err)
    assert status == 0, err.getvalue()
    lines = out.getvalue().splitlines()
    assert lines[0] == "a00 = 2 (fixed)"
    assert lines[1].startswith("a11 = ") and "+-" in lines[1] and "MINOS" in lines[1]
    assert lines[3].startswith("norm = ") and "+-" in lines[3]
    assert lines[4].startswith("chi2 / ndf = ") and lines[4].endswith(" / 45")
    assert lines[5].startswith("p-value = ")
    assert lines[6].split() == ["correlation", "a11", "a20", "norm"]
    assert lines[-1] == "valid = true"
    # a00 = 2 halves the coefficients of a00 = 1 (|A|^2 scales with norm).
    # (to the minimiser's tolerance, a few hundredths of an error).
    a11, error = float(lines[1].split()[2]), float(lines[1].split()[4])
    ref = io.StringIO()
    assert cli.main(["fit-table", str(d / "values.yaml"), "--covariance", str(d / "cov.yaml"),
                     *TWO_BODY], ref, err) == 0
    ref_line = ref.getvalue().splitlines()[1].split()
    assert a11 == pytest.approx(2 * float(ref_line[2]), abs=0.05 * error)
    assert error == pytest.approx(2 * float(ref_line[4]), rel=0.01)


@pytest.mark.parametrize("args, message", [
    (["absent.yaml"], "absent.yaml: cannot be read"),
    (["bad.txt"], "bad.txt: line 1: 2 numbers, expected 6"),
    (["values.yaml", "--covariance", "bad.txt"], "bad.txt: line 1: 2 numbers, expected 48"),
    (["values.yaml", "--covariance", "cov.yaml", "--fix", "a33=1"], "a33 is not a channel"),
    (["values.yaml", "--covariance", "cov.yaml", "--start", "a00=1"],
     "--start a00: the coefficient is fixed"),
    (["negative.txt"], "fit-table: the fit is not valid (norm is at its lower limit 0"),
])
def test_command_errors(table_files, args, message):
    from pipidecay import cli
    import io
    d, table = table_files
    (d / "bad.txt").write_text("1 2\n")
    rows = np.column_stack([table.x_low, table.x_high, table.y_low, table.y_high,
                            -table.values, table.errors])
    np.savetxt(d / "negative.txt", rows, header="a table of negative contents")
    args = [str(d / a) if a.endswith((".yaml", ".txt")) else a for a in args]
    out, err = io.StringIO(), io.StringIO()
    assert cli.main(["fit-table", *args, *TWO_BODY], out, err) == 1
    assert err.getvalue().count("\n") == 1 and message in err.getvalue(), err.getvalue()


def test_the_user_guide_example_runs(tmp_path):
    """The Python example of docs/tables.md, run as written, prints what the page says."""
    from conftest import SOURCE_DIR
    page = (SOURCE_DIR / "docs" / "tables.md").read_text()
    code = page.split("```python\n", 1)[1].split("```", 1)[0]
    shown = page.split("prints\n\n```\n", 1)[1].split("```", 1)[0]
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                       text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    # Word by word; numbers to the last digit printed (the minimiser's path may differ in
    # rounding with the BLAS threads).
    got, want = r.stdout.split(), shown.split()
    assert len(got) == len(want), r.stdout
    for g, w in zip(got, want):
        try:
            w_number = float(w.rstrip(","))
        except ValueError:
            assert g == w, r.stdout
            continue
        assert float(g.rstrip(",")) == pytest.approx(w_number, rel=2e-4), r.stdout


def test_the_user_guide_submission_example_runs(tmp_path):
    """The submission example of docs/tables.md: its submission.yaml and the page's YAML
    values example as the data file, its code run as written, printing what the page
    says; and the command line's refusal of a name that is not there, as shown."""
    from conftest import SOURCE_DIR
    page = (SOURCE_DIR / "docs" / "tables.md").read_text()
    values = page.split("### YAML (the data-table layout", 1)[1].split("```yaml\n", 1)[1]
    section = page.split("### A submission's tables", 1)[1]
    (tmp_path / "values.yaml").write_text(values.split("```", 1)[0])
    (tmp_path / "submission.yaml").write_text(section.split("```yaml\n", 1)[1]
                                              .split("```", 1)[0])
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    shown = section.split("prints\n\n```\n", 1)[1].split("```", 1)[0]
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                       text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert r.stdout == shown
    command = page.split("    $ pipidecay fit-table submission.yaml", 1)[1].split("\n", 2)
    r = subprocess.run([sys.executable, "-m", "pipidecay", "fit-table", "submission.yaml",
                        "--table", "Table 3"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=300, stdin=subprocess.DEVNULL)
    assert command[0] == ' --table "Table 3"'
    assert r.returncode == 1 and r.stderr == command[1].strip() + "\n"


def test_literal_three_body_model_warns_and_fits(three_body):
    """fit_table keeps working with the literal solver, and says why not to use it."""
    truth = {(0, 0): 1.0, (0, 2): 0.4, (1, 1): 0.8, (2, 0): 0.5, (2, 2): 0.3}
    table, norm = _grid_table(three_body, 2, nx=5, ny=4, truth=truth)
    with pytest.warns(pipidecay.LiteralSolverWarning, match="fit_table"):
        r = pipidecay.fit_table(three_body, table, start=truth)
    assert r.valid and r.ndf == len(table) - 5
    assert r.values["norm"] == pytest.approx(norm, rel=5 * r.errors["norm"] / norm)
