"""Toy studies: the same records serially, on a local cluster and on a scheduler with
workers started as processes of their own (one killed mid-study), the store (resume, a
torn last line, refusal of another study), the statistics and the toys command.

Every cluster runs on 127.0.0.1; every process started here is ended by its pid."""

import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

from pipidecay import study
from pipidecay.cli import main
from conftest import environment_path
from processes import end

TWO_BODY = {"rescattering": "two-body", "imax": 2, "lmax": 1}
CONVERGED = {"imax": 2, "lmax": 1, "solver": "converged", "panel_order": 6, "nodes": 101}
TRUTH = {"a11": 0.55, "a20": -0.3}
BIN = pathlib.Path(sys.executable).resolve().parent


def without_seconds(records):
    return [{k: v for k, v in r.items() if k != "seconds"} for r in records]


def store_records(path):
    lines = pathlib.Path(path).read_text().splitlines()
    return json.loads(lines[0]), [json.loads(line) for line in lines[1:]]


def kill_pid(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


@pytest.fixture(scope="module")
def serial_two_body():
    """Records of 16 toys of 10000 events of the two-body model, run serially."""
    return study.run_study(TWO_BODY, TRUTH, 10000, 16, seed=7, progress=False)


@pytest.fixture
def cluster_of_two():
    from distributed import Client
    cluster = study.local_cluster(2)
    client = Client(cluster)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


def test_local_cluster_is_bit_identical_to_serial_and_builds_each_model_once(
        cluster_of_two, tmp_path):
    # A three-body model on the converged solver: the solver, the basis, generation and
    # fit all on one thread in the workers as in this process.
    serial = study.run_study(CONVERGED, TRUTH, 2000, 8, seed=11, progress=False)
    store = tmp_path / "toys.jsonl"
    parallel = study.run_study(CONVERGED, TRUTH, 2000, 8, seed=11, progress=False,
                               client=cluster_of_two, store=store, chunk=1)
    assert len(serial.records) == 8 and all(r["valid"] for r in serial.records)
    assert without_seconds(parallel.records) == without_seconds(serial.records)
    header, records = store_records(store)
    assert header == study.Study(CONVERGED, TRUTH, 2000, 8, seed=11).header()
    assert sorted((r["model"], r["toy"]) for r in records) == [(0, i) for i in range(8)]
    assert without_seconds(sorted(records, key=lambda r: r["toy"])) == \
        without_seconds(serial.records)
    # Eight tasks, but each worker process built the model once and holds it.
    held = cluster_of_two.run(
        lambda dask_worker: len(getattr(dask_worker, study.runners._WORKER_CACHE, {})))
    assert sorted(held.values()) in ([1, 1], [0, 1])
    # A second study of the same model on the same workers builds nothing new; the
    # toys of another seed differ.
    other = study.run_study(CONVERGED, TRUTH, 2000, 2, seed=12, progress=False,
                            client=cluster_of_two)
    assert max(cluster_of_two.run(
        lambda dask_worker: len(getattr(dask_worker, study.runners._WORKER_CACHE,
                                        {}))).values()) == 1
    assert other.records[0]["values"] != serial.records[0]["values"]


def test_scheduler_and_workers_as_processes_survive_a_killed_worker(serial_two_body):
    directory = tempfile.mkdtemp(prefix="pipidecay-toys-")
    scheduler_file = os.path.join(directory, "scheduler.json")
    store = os.path.join(directory, "toys.jsonl")
    env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    processes, worker_pids = [], set()
    client = None
    try:
        processes.append(subprocess.Popen(
            [str(BIN / "dask-scheduler"), "--host", "127.0.0.1", "--port", "0",
             "--dashboard-address", "127.0.0.1:0", "--scheduler-file", scheduler_file],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(2):
            processes.append(subprocess.Popen(
                [str(BIN / "dask-worker"), "--scheduler-file", scheduler_file,
                 "--host", "127.0.0.1", "--nthreads", "1", "--nworkers", "1",
                 "--dashboard-address", "127.0.0.1:0", "--death-timeout", "60"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 30
        while not os.path.exists(scheduler_file):
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.05)
        from distributed import Client
        client = Client(scheduler_file=scheduler_file, timeout="30s")
        client.wait_for_workers(2, timeout=30)
        address = json.load(open(scheduler_file))["address"]
        assert address.startswith("tcp://127.0.0.1:")
        worker_pids.update(client.run(os.getpid).values())

        killed = {}

        def kill_a_busy_worker():
            # Once four toys are stored, SIGKILL a worker process that is running a task.
            end_time = time.monotonic() + 40
            while time.monotonic() < end_time:
                if os.path.exists(store) and \
                        len(pathlib.Path(store).read_text().splitlines()) >= 5:
                    busy = [w for w, keys in client.processing().items() if keys]
                    pids = client.run(os.getpid, workers=busy) if busy else {}
                    if pids:
                        pid = next(iter(pids.values()))
                        killed["pid"] = pid
                        killed["stored"] = len(
                            pathlib.Path(store).read_text().splitlines()) - 1
                        kill_pid(pid)
                        return
                time.sleep(0.01)

        killer = threading.Thread(target=kill_a_busy_worker, daemon=True)
        killer.start()
        result = study.run_study(TWO_BODY, TRUTH, 10000, 16, seed=7, progress=False,
                                 client=address, store=store, chunk=1)
        killer.join(10)
        assert "pid" in killed and killed["stored"] < 16, "no worker was killed mid-study"
        assert without_seconds(result.records) == without_seconds(serial_two_body.records)
        _, records = store_records(store)
        assert len(records) == 16
        assert sorted((r["model"], r["toy"]) for r in records) == [(0, i) for i in range(16)]
        worker_pids.update(client.run(os.getpid).values())
    finally:
        if client is not None:
            client.close()
        for p in reversed(processes):
            end(p)
        for pid in worker_pids:
            kill_pid(pid)


def test_resume_after_an_interrupted_run_keeps_the_stored_toys(tmp_path, serial_two_body):
    store = tmp_path / "toys.jsonl"
    full = study.run_study(TWO_BODY, TRUTH, 10000, 16, seed=7, progress=False, store=store)
    assert without_seconds(full.records) == without_seconds(serial_two_body.records)
    lines = store.read_bytes().split(b"\n")
    # Header, five records and the first half of the sixth, as a hard kill leaves it.
    store.write_bytes(b"\n".join(lines[:6]) + b"\n" + lines[6][:len(lines[6]) // 2])
    kept = [json.loads(line) for line in lines[1:6]]
    resumed = study.run_study(TWO_BODY, TRUTH, 10000, 16, seed=7, progress=False,
                              store=store)
    assert without_seconds(resumed.records) == without_seconds(serial_two_body.records)
    _, records = store_records(store)      # every line parses: the torn one is gone
    assert len(records) == 16
    assert records[:5] == kept             # the stored toys were not run again
    assert sorted(r["toy"] for r in records) == list(range(16))
    # A complete store: nothing runs, the result is read back.
    again = study.run_study(TWO_BODY, TRUTH, 10000, 16, seed=7, progress=False,
                            store=store)
    assert again.records == resumed.records
    assert store_records(store)[1] == records
    assert study.read_store(store).complete


@pytest.mark.parametrize("change, differs", [
    ({"seed": 8}, "seed"),
    ({"events": 999}, "events"),
    ({"toys": 5}, "toys"),
    ({"truth": {"a11": 0.5, "a20": -0.3}}, "truth.a11"),
    ({"model": {**TWO_BODY, "lmax": 2}}, "models.0.lmax"),
    ({"binned": True}, "fit.binned"),
])
def test_a_store_of_another_study_is_refused_untouched(tmp_path, change, differs):
    store = tmp_path / "toys.jsonl"
    base = {"model": TWO_BODY, "truth": TRUTH, "events": 500, "toys": 2, "seed": 7}
    study.run_study(**base, progress=False, store=store)
    before = store.read_bytes()
    with pytest.raises(study.StoreMismatch, match=rf"holds another study \({differs} "):
        study.run_study(**{**base, **change}, progress=False, store=store)
    assert store.read_bytes() == before


@pytest.mark.parametrize("content, message", [
    (b"0.1 0.2\n0.3 0.4\n", "not a store of toys"),
    (b'{"study": 1}\n{"model": 0}\n{"model": 0, "toy": 1, "valid": true}\n',
     "line 2 is not a toy record"),
])
def test_files_that_are_not_valid_stores_are_refused(tmp_path, content, message):
    path = tmp_path / "file"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        study.read_store(path)
    with pytest.raises(ValueError, match=message):
        study.run_study(TWO_BODY, TRUTH, 500, 2, progress=False, store=path)
    assert path.read_bytes() == content


def test_failed_fits_are_records_with_their_reason(tmp_path):
    # A fit option the fit refuses: every toy fails, none is dropped.
    store = tmp_path / "toys.jsonl"
    result = study.run_study(TWO_BODY, TRUTH, 500, 3, progress=False, store=store,
                             fit_options={"normalisation_nodes": 0})
    _, records = store_records(store)
    assert len(records) == 3 and not any(r["valid"] for r in records)
    assert all("normalisation_nodes must be an integer" in r["error"] for r in records)
    assert result.failed(0) == 3 and result.complete
    assert "3 failed" in result.summary()


def _rising(x, y):
    """A background density rising across the plot (no acceptance)."""
    return 2.0 + x + 0.5 * y


@pytest.mark.parametrize("background", ["function", "sample"])
def test_toys_with_background_recover_its_fraction(background):
    # A fifth of each toy's events from the background, the rest from |A|^2; the fraction
    # is fitted with the coefficients: unbiased pulls of all three.
    from pipidecay import Model
    from pipidecay.analysis.background import Background
    m = Model(**TWO_BODY)
    b = _rising
    if background == "sample":
        b = Background(m, _rising, 24).draw(40000, np.random.default_rng(5))
    truth = {**TRUTH, "background": 0.2}
    s = study.Study(TWO_BODY, truth, 3000, 24, seed=3, fit_options={"background": b})
    result = s.run(progress=False)
    assert result.study["truth"]["background"] == 0.2
    pulls = result.pulls()
    assert set(pulls) == {"a11", "a20", "background"} and result.failed() == 0
    for p in pulls.values():
        assert abs(p.mean) < 3.5 * p.mean_error + 0.1, p
        assert 0.6 < p.width < 1.5, p
    assert abs(pulls["background"].value_mean - 0.2) < 0.02
    # Toys without the key hold no background: the same events as before the option.
    plain = study.run_study(TWO_BODY, TRUTH, 3000, 2, seed=3, progress=False)
    ref = study.Study(TWO_BODY, TRUTH, 3000, 2, seed=3)
    assert "background" not in ref.header()["study"]["truth"]
    assert without_seconds(plain.records) == without_seconds(ref.run(progress=False).records)


def test_toys_with_background_flat_before_the_detector():
    # background="acceptance": the toys' background events are drawn through the
    # acceptance (flat before the detector), and the fraction and the coefficients come
    # back unbiased (drawn flat over the plot, the coefficients' pulls were -1.2 and 1.2
    # at exp(1.2 x) and off by tens at exp(3 x)).
    m_eps = lambda x, y: np.exp(2.0 * np.asarray(x))   # noqa: E731
    truth = {**TRUTH, "background": 0.3}
    s = study.Study(TWO_BODY, truth, 3000, 16, seed=4,
                    fit_options={"acceptance": m_eps, "background": "acceptance"})
    result = s.run(progress=False)
    assert result.failed() == 0
    pulls = result.pulls()
    assert abs(pulls["background"].value_mean - 0.3) < 0.02, pulls["background"]
    for p in pulls.values():
        assert abs(p.mean) < 3.5 * p.mean_error + 0.1, p


def test_background_draws_follow_the_density():
    # Events drawn from b: their mean x against the quadrature of x b over the plot.
    from pipidecay import Model
    from pipidecay.analysis import plot_rule
    from pipidecay.analysis.background import Background
    m = Model(**TWO_BODY)
    x, y = Background(m, _rising, 24).draw(200000, np.random.default_rng(1))
    assert x.size == 200000 and np.all(m.inside(x, y))
    rule = plot_rule(m, 24)
    w = rule.w * _rising(rule.x, rule.y)
    for moment, drawn in ((rule.x, x), (rule.y, y)):
        want = np.sum(w * moment) / np.sum(w)
        assert abs(drawn.mean() - want) < 4 * drawn.std() / np.sqrt(drawn.size)


def test_pull_statistics_of_gaussian_toys():
    # Values drawn around the truth with their quoted error: the pulls are unit Gaussian,
    # whatever the error of each toy.
    rng = np.random.default_rng(3)
    n = 4000
    header = study.Study(TWO_BODY, TRUTH, 100, n).header()
    sigma = rng.uniform(0.01, 0.1, n)
    values = 0.55 + sigma * rng.standard_normal(n)
    records = [{"model": 0, "toy": i, "values": {"a11": values[i]},
                "errors": {"a11": sigma[i]}, "valid": True, "nll": 0.0, "seconds": 0.0}
               for i in range(n)]
    records[5] = {"model": 0, "toy": 5, "values": {}, "errors": {}, "valid": False,
                  "nll": None, "error": "failed", "seconds": 0.0}
    p = study.StudyResult(header, records).pulls(0)["a11"]
    assert p.n == n - 1 and p.failed == 1
    assert abs(p.mean) < 3 * p.mean_error and abs(p.mean_error - 1 / np.sqrt(n)) < 1e-3
    assert abs(p.width - 1) < 3 * p.width_error
    assert abs(p.coverage - 0.6827) < 3 * p.coverage_error
    # Errors quoted twice too large: width 1/2, coverage of about 95 %.
    for r in records:
        if r["valid"]:
            r["errors"]["a11"] *= 2
    q = study.StudyResult(header, records).pulls(0)["a11"]
    assert abs(q.width - 0.5) < 3 * q.width_error
    assert abs(q.coverage - 0.9545) < 3 * q.coverage_error
    fig = study.StudyResult(header, records).figure(0)
    assert len(fig.axes) == 1 and fig.axes[0].get_xlabel() == "pull of a11"


def test_band_study_runs_the_29_models():
    result = study.run_study(TWO_BODY, TRUTH, 500, 1, seed=2, band=True, progress=False)
    models = result.study["models"]
    assert len(models) == 29 and models[0]["pipi_shifts"] is None
    assert [m["pipi_shifts"] for m in models[1:5]] == [{"0": 1}, {"0": -1}, {"1": 1},
                                                      {"1": -1}]
    assert result.complete and all(r["valid"] for r in result.records)
    assert all(np.isfinite(v) for v in result.band_errors().values())
    assert "pi-pi band of the mean fitted values" in result.summary()
    assert result.model_label(4) == "pi-pi entry 1 -1 sigma"


def test_one_generator_fits_the_same_events_with_every_model():
    # The central model's toys fitted with the 29 band models: the fitted values move by
    # the systematic shift only, far less than the statistical error of one toy (toys of
    # each model's own events scatter by about that error).
    shared = study.run_study(TWO_BODY, TRUTH, 2000, 1, seed=2, band=True, generator=0,
                             progress=False)
    alone = study.run_study(TWO_BODY, TRUTH, 2000, 1, seed=2, progress=False)
    assert without_seconds(shared.records[:1]) == without_seconds(alone.records)
    assert shared.study["generator"] == 0 and "generated by model 0" in shared.summary()
    for name in ("a11", "a20"):
        v0, e0 = shared.values(name, 0)[0], shared.errors(name, 0)[0]
        shifts = [abs(shared.values(name, j)[0] - v0) for j in range(1, 29)]
        assert 0 < max(shifts) < 0.5 * e0


@pytest.mark.parametrize("kwargs, message", [
    ({"truth": {"a22": 0.1}}, "not a channel of model 0"),
    ({"truth": {"a00": 2.0}}, "fixes it at 1.0"),
    ({"events": 0}, "events must be at least 1"),
    ({"toys": 2.5}, "toys must be an integer"),
    ({"model": {**TWO_BODY, "colour": 1}}, "unknown option"),
    ({"model": {**CONVERGED, "order": 8}}, "order is the older name of panel_order"),
    ({"fit_options": {"bins": 3}}, "parameters of the study"),
    ({"fit_options": {"acceptance": (np.full(3, 5.0), np.zeros(3))}},
     "model 0: 3 acceptance-sample points lie outside the Dalitz plot"),
    ({"fit_options": {"acceptance": (np.zeros(3), np.zeros(3), -np.ones(3))}},
     "acceptance-sample weights are negative"),
    ({"fit_options": {"acceptance": (np.zeros(3), np.zeros(3), np.ones(3) * 2),
                      "background": "acceptance"}}, "the sample has weights"),
    ({"fit_options": {"background": "acceptance"}}, "with an acceptance, not 'acceptance' "
                                                    "without one"),
    ({"fit_options": {"background": "flat", "acceptance": _rising}},
     "must be \"acceptance\""),
    ({"fit_options": {"inputs": None}}, "kept by each worker"),
    ({"band": True, "model": [TWO_BODY]}, "one dict of options"),
    ({"generator": 1}, "generator must be the index of a model"),
    ({"truth": {**TRUTH, "background": 0.2}}, "no background to draw it from"),
    ({"truth": {**TRUTH, "background": 1.0}, "fit_options": {"background": _rising}},
     r"truth: background_fraction must lie in \[0, 1\)"),
])
def test_bad_studies_are_refused(kwargs, message):
    base = {"model": TWO_BODY, "truth": TRUTH, "events": 100, "toys": 2}
    with pytest.raises(ValueError, match=message):
        study.Study(**{**base, **kwargs})


def test_older_name_of_the_panel_order_is_the_same_study():
    # order is the Model's older name of panel_order: the same study, the same header
    # (so a store written with one name resumes with the other).
    older = {**CONVERGED, "order": CONVERGED["panel_order"]}
    del older["panel_order"]
    headers = [study.Study(o, TRUTH, 100, 2).header() for o in (CONVERGED, older)]
    assert headers[0] == headers[1]
    assert headers[0]["study"]["models"][0]["panel_order"] == 6


def test_toys_command(tmp_path):
    store = tmp_path / "toys.jsonl"
    args = ["toys", "--rescattering", "two-body", "--lmax", "1", "--truth", "a11=0.55",
            "--truth", "a20=-0.3", "--events", "2000", "--toys", "6", "--seed", "4",
            "--store", str(store), "--quiet"]
    env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    p = subprocess.Popen([sys.executable, "-m", "pipidecay", *args, "--workers", "2",
                          "--plot", str(tmp_path / "pulls.png")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         stdin=subprocess.DEVNULL)
    try:
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    assert "6 of 6 toys in the store" in out and "pull width" in out
    assert (tmp_path / "pulls.png").stat().st_size > 0
    serial = study.run_study(TWO_BODY, TRUTH, 2000, 6, seed=4, progress=False)
    _, records = store_records(store)
    assert without_seconds(sorted(records, key=lambda r: r["toy"])) == \
        without_seconds(serial.records)

    # In this process: resuming a complete store runs nothing, --json, the errors.
    import io
    out, err = io.StringIO(), io.StringIO()
    assert main([*args, "--serial", "--json"], out, err) == 0
    summary = json.loads(out.getvalue())
    assert summary["complete"] and summary["models"][0]["pulls"]["a11"]["n"] == 6
    assert store_records(store)[1] == records
    for extra, message in [
        (["--seed", "5", "--serial"], "holds another study (seed differs)"),
        (["--serial", "--workers", "2"], "not allowed with argument"),
        (["--serial", "--truth", "a1=0.5"], "not of the form aIL=value"),
        (["--serial", "--truth", "a33=1"], "not a channel of model 0"),
        (["--workers", "0"], "--workers must be at least 1"),
    ]:
        err = io.StringIO()
        assert main([*args, *extra], io.StringIO(), err) == 1
        lines = err.getvalue().splitlines()
        assert len(lines) == 1 and message in lines[0], lines
    err = io.StringIO()
    assert main(["toys", "--events", "10", "--toys", "1", "--store", str(store)],
                io.StringIO(), err) == 1
    assert "--truth is required" in err.getvalue()


def test_toys_on_a_local_cluster_through_the_launcher(tmp_path):
    # The launcher script is the main module of the spawned worker processes: they import
    # it and must not run the command again (each would start a cluster of its own and
    # fail, and the nannies would restart them without end).
    launcher = pathlib.Path(environment_path("PIPIDECAY_BUILD_DIR")) / "bin" / "pipidecay"
    store = tmp_path / "toys.jsonl"
    env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    p = subprocess.Popen([str(launcher), "toys", "--rescattering", "two-body", "--lmax", "1",
                          "--truth", "a11=0.55", "--truth", "a20=-0.3", "--events", "2000",
                          "--toys", "4", "--seed", "4", "--store", str(store), "--quiet",
                          "--workers", "2"], env=env, cwd=tmp_path, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=60)
    finally:
        # Its own process group: workers spawned after a look at its children end too.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    assert p.returncode == 0 and err == "", err[-2000:]
    assert "4 of 4 toys in the store" in out
    serial = study.run_study(TWO_BODY, TRUTH, 2000, 4, seed=4, progress=False)
    _, records = store_records(store)
    assert without_seconds(sorted(records, key=lambda r: r["toy"])) == \
        without_seconds(serial.records)


def test_ctrl_c_leaves_a_valid_store_that_resumes(tmp_path):
    store = tmp_path / "toys.jsonl"
    args = [sys.executable, "-m", "pipidecay", "toys", "--rescattering", "two-body",
            "--lmax", "1", "--truth", "a11=0.55", "--events", "5000", "--toys", "40",
            "--seed", "9", "--store", str(store), "--quiet", "--chunk", "1"]
    env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    p = subprocess.Popen([*args, "--workers", "2"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 40
        while not (store.exists() and len(store.read_text().splitlines()) >= 4):
            assert time.monotonic() < deadline and p.poll() is None, p.communicate()
            time.sleep(0.01)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 1
    assert err.splitlines()[-1].startswith("pipidecay: error: interrupted: the toys "
                                           "finished so far are in")
    _, records = store_records(store)      # every line a complete record
    assert 3 <= len(records) < 40
    assert len({r["toy"] for r in records}) == len(records)
    resumed = subprocess.run([*args, "--serial"], env=env, capture_output=True, text=True,
                             timeout=60, stdin=subprocess.DEVNULL)
    assert resumed.returncode == 0, resumed.stderr
    _, after = store_records(store)
    assert after[:len(records)] == records
    assert sorted(r["toy"] for r in after) == list(range(40))


@pytest.mark.parametrize("files, expected", [
    ({}, None),
    ({"cpu.max": "max 100000\n"}, None),
    ({"cpu.max": "250000 100000\n"}, 2),
    ({"cpu.max": "50000 100000\n"}, 1),
    ({"cpu/cpu.cfs_quota_us": "300000\n", "cpu/cpu.cfs_period_us": "100000\n"}, 3),
    ({"cpu/cpu.cfs_quota_us": "-1\n", "cpu/cpu.cfs_period_us": "100000\n"}, None),
])
def test_usable_cpus_follow_affinity_and_cgroup_quota(tmp_path, files, expected):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(text)
    affinity = len(os.sched_getaffinity(0))
    assert study.usable_cpus(str(tmp_path)) == (
        affinity if expected is None else min(affinity, expected))


def accepted_sample(n, seed, eps=lambda x, y: 1.0 - 0.3 * y):
    """An accepted phase-space sample of the two-body plot: uniform points kept with
    probability eps."""
    from pipidecay import Model
    from pipidecay.analysis.quadrature import box
    m = Model(**TWO_BODY)
    (x0, x1), (y0, y1) = box(m)
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(x0, x1, 4 * n), rng.uniform(y0, y1, 4 * n)
    keep = np.asarray(m.inside(x, y)) & (rng.uniform(0.0, 1.3, x.size) < eps(x, y))
    return x[keep][:n], y[keep][:n]


def test_toys_through_an_accepted_sample_with_a_background_flat_before_the_detector(
        cluster_of_two):
    # Toys picked from an MC sample (w |A|^2) and a fifth of background picked from it
    # uniformly (flat before the detector): unbiased pulls of a11, a20 and the fraction;
    # a local cluster gives the serial records bit for bit.
    sample = accepted_sample(60000, 1)
    truth = {**TRUTH, "background": 0.2}
    options = {"acceptance": sample, "background": "acceptance"}
    s = study.Study(TWO_BODY, truth, 2000, 60, seed=5, fit_options=options)
    serial = s.run(progress=False)
    assert serial.failed() == 0
    for p in serial.pulls().values():
        assert abs(p.mean) < 3.5 * p.mean_error + 0.05, p
        assert 0.6 < p.width < 1.5, p
    x_mc = set(sample[0].tolist())
    assert serial.study["fit"]["background"] == "acceptance"
    parallel = study.Study(TWO_BODY, truth, 2000, 60, seed=5, fit_options=options).run(
        client=cluster_of_two, chunk=3, progress=False)
    assert without_seconds(parallel.records) == without_seconds(serial.records)
    # The toys' events are points of the sample.
    from pipidecay.study.toy import ToyCache, toy_events
    work = s._work()
    x, y, rows = toy_events(work, ToyCache(), 0, 0, 3)
    assert x.size == 2000 and set(x.tolist()) <= x_mc
    from pipidecay import Model
    assert np.array_equal(rows, Model(**s.models[0]).basis(x, y))
    # A cache too small for the basis at the sample: the same events and rows, and the
    # same record.
    small = ToyCache(max_bytes=1000)
    assert all(np.array_equal(u, v) for u, v in zip(toy_events(work, small, 0, 0, 3),
                                                     (x, y, rows)))
    from pipidecay.study.toy import toy_record
    assert without_seconds([toy_record(work, small, 0, 3)]) == \
        without_seconds([serial.records[3]])


def test_store_records_the_generator_and_refuses_another_ones(tmp_path):
    from pipidecay.analysis.generate import GENERATOR_VERSION
    store = tmp_path / "toys.jsonl"
    study.run_study(TWO_BODY, TRUTH, 500, 2, seed=7, progress=False, store=store)
    header, records = store_records(store)
    assert header["study"]["generator_version"] == GENERATOR_VERSION
    # A store of the generator before (no key): read, but not resumed.
    del header["study"]["generator_version"]
    old = store.read_text().splitlines()
    store.write_text("\n".join([json.dumps(header), *old[1:2]]) + "\n")
    before = store.read_bytes()
    with pytest.raises(study.StoreMismatch, match="version 1 of the event generator.*"
                       f"version {GENERATOR_VERSION}.*cannot be resumed"):
        study.run_study(TWO_BODY, TRUTH, 500, 2, seed=7, progress=False, store=store)
    assert store.read_bytes() == before
    assert len(study.read_store(store).records) == 1


def test_toy_cache_is_bounded():
    from pipidecay.study.toy import ToyCache
    cache = ToyCache(max_models=2, max_items=3, max_bytes=100)
    work = {"models": [study.Study(TWO_BODY, TRUTH, 10, 1).models[0]]}
    other = dict(work)
    built = []

    def make(n):
        return lambda: (built.append(n) or n, n)

    assert cache.item(work, ("a",), make(10)) == 10
    assert cache.item(work, ("a",), make(11)) == 10          # kept
    assert cache.item(other, ("a",), make(12)) == 12         # another study
    cache.item(work, ("b",), make(60))
    cache.item(work, ("c",), make(50))                       # 10 + 12 + 60 + 50 > 100
    assert cache.nbytes <= 100 and len(cache.items) <= 3
    assert cache.peek(work, ("a",)) is None and cache.peek(work, ("c",)) == 50
    assert cache.item(work, ("d",), make(500)) == 500        # used, not kept
    assert cache.peek(work, ("d",)) is None
    assert built == [10, 12, 60, 50, 500]
    m = cache.model(work, 0)
    assert cache.model(work, 0) is m and len(cache) == 1


def test_toys_command_through_an_acceptance_sample(tmp_path):
    import io
    x, y = accepted_sample(20000, 2)
    sample = tmp_path / "mc.txt"
    sample.write_text("".join(f"{a!r} {b!r}\n" for a, b in zip(x, y)))
    side = tmp_path / "side.txt"
    xb, yb = accepted_sample(5000, 3, eps=lambda x, y: 0.5 + 0.4 * x)
    side.write_text("".join(f"{a!r} {b!r}\n" for a, b in zip(xb, yb)))
    store = tmp_path / "toys.jsonl"
    args = ["toys", "--rescattering", "two-body", "--lmax", "1", "--truth", "a11=0.55",
            "--truth", "a20=-0.3", "--events", "1500", "--toys", "4", "--seed", "4",
            "--store", str(store), "--quiet", "--serial", "--acceptance", str(sample)]
    out = io.StringIO()
    assert main([*args, "--background", "acceptance", "--background-fraction", "0.2",
                 "--json"], out, io.StringIO()) == 0
    summary = json.loads(out.getvalue())
    assert summary["models"][0]["pulls"]["background"]["n"] == 4
    expected = study.Study(TWO_BODY, {**TRUTH, "background": 0.2}, 1500, 4, seed=4,
                           fit_options={"acceptance": (x, y), "background": "acceptance"})
    header, records = store_records(store)
    assert header == expected.header()
    assert without_seconds(sorted(records, key=lambda r: r["toy"])) == \
        without_seconds(expected.run(progress=False).records)
    # A background sample from a file, without background in the toys.
    other = tmp_path / "other.jsonl"
    assert main([*args[:-6], "--store", str(other), "--quiet", "--serial",
                 "--acceptance", str(sample), "--background", str(side)],
                io.StringIO(), io.StringIO()) == 0
    header, _ = store_records(other)
    assert "array" in json.dumps(header["study"]["fit"]["background"])
    assert "background" not in header["study"]["truth"]
    for extra, message in [
        (["--background-fraction", "0.2"], "--background-fraction needs --background"),
        (["--background", "acceptance", "--acceptance", str(tmp_path / "none.txt")],
         "none.txt"),
    ]:
        err = io.StringIO()
        assert main([*args[:-2], *extra], io.StringIO(), err) == 1
        lines = err.getvalue().splitlines()
        assert len(lines) == 1 and message in lines[0], lines
    err = io.StringIO()
    assert main([*args[:-2], "--background", "acceptance"], io.StringIO(), err) == 1
    assert "needs --acceptance FILE" in err.getvalue()


def test_lanes_keep_each_worker_on_few_models():
    from pipidecay.study.runners import _Lanes, _chunks
    chunks = _chunks([(j, i) for j in range(4) for i in range(6)], 2)   # 12 chunks
    lanes = _Lanes(chunks, {"a": 1, "b": 2})
    assert list(lanes.lanes["a"]) == [0, 1, 2, 3] and list(lanes.lanes["b"]) == list(
        range(4, 12))
    shared = _Lanes(chunks, {"a": 1, "b": 1}, interleave=True)
    assert [chunks[c] for c in shared.lanes["a"]][:3] == [(0, [0, 1]), (1, [0, 1]),
                                                         (0, [2, 3])]
    order = [lanes.next("a") for _ in range(4)]
    assert order == [0, 1, 2, 3]
    # Dry: the back half of the longest lane; a new worker the same; then what is left.
    assert lanes.next("a") == 8 and list(lanes.lanes["b"]) == [4, 5, 6, 7]
    assert lanes.next("c") == 6
    seen = [lanes.next(w) for w in "abcabc"]
    assert sorted(c for c in seen if c is not None) == [4, 5, 7, 9, 10, 11]
    assert lanes.next("a") is None


def test_a_generator_study_on_a_cluster_gives_the_serial_records(cluster_of_two):
    # The events of a toy kept for the other models' fits, lanes of toys first, the
    # chunks in another order serially: the same records.
    models = [TWO_BODY] + [{**TWO_BODY, "pipi_shifts": {n: 1}} for n in range(3)]
    serial = study.run_study(models, TRUTH, 1000, 6, seed=3, generator=0, progress=False)
    parallel = study.run_study(models, TRUTH, 1000, 6, seed=3, generator=0, progress=False,
                               client=cluster_of_two, chunk=1)
    assert without_seconds(parallel.records) == without_seconds(serial.records)
    alone = study.run_study(TWO_BODY, TRUTH, 1000, 6, seed=3, progress=False)
    assert without_seconds(serial.records[:6]) == without_seconds(alone.records)


def test_a_study_started_before_any_worker_runs_once_one_joins(serial_two_body):
    # No worker when the study starts: its chunks go to whichever worker joins.
    import logging
    from distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=0, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           silence_logs=logging.ERROR)
    client = Client(cluster)
    try:
        out = {}
        run = threading.Thread(target=lambda: out.update(result=study.run_study(
            TWO_BODY, TRUTH, 10000, 16, seed=7, progress=False, client=client)))
        run.start()
        time.sleep(1.0)
        assert run.is_alive()
        cluster.scale(1)
        run.join(60)
        assert not run.is_alive(), "the study did not finish"
        assert without_seconds(out["result"].records) == \
            without_seconds(serial_two_body.records)
    finally:
        client.close()
        cluster.close()


def test_a_serial_study_leaves_the_blas_threads_of_its_process_as_they_were():
    # The toys run on one OpenBLAS thread; the caller's count comes back afterwards, for
    # every handle of the library loaded (two may reach one library).
    from pipidecay.study.runners import _blas_thread_controls
    controls = _blas_thread_controls()
    if not controls:
        pytest.skip("no OpenBLAS loaded in this process")
    before = [int(get()) for get, _ in controls]
    for _, set_ in controls:
        set_(2)
    try:
        s = study.Study(TWO_BODY, truth=TRUTH, events=300, toys=2, seed=1)
        s.run(progress=False)
        assert [int(get()) for get, _ in controls] == [2] * len(controls)
    finally:
        for (_, set_), n in zip(controls, before):
            set_(n)
