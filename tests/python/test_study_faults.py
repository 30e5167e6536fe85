"""Toy studies under faults: clusters that listen on loopback alone, runs that stop (and
say so) when their cluster makes no progress or their scheduler is gone, SIGINT and
SIGTERM however the command was started, stores that are not regular files, the header's
identity of functions and of the package, and the command's limits.

Every cluster runs on 127.0.0.1, every wait is bounded and every process started here is
ended by its pid (its descendants too)."""

import contextlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import psutil
import pytest

import pipidecay
from conftest import SOURCE_DIR
from processes import alive, descendants, end, end_pids, free_port, listening
from pipidecay import study

TWO_BODY = {"rescattering": "two-body", "imax": 2, "lmax": 1}
TRUTH = {"a11": 0.55, "a20": -0.3}
BIN = pathlib.Path(sys.executable).resolve().parent
ENV = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
TOYS = [sys.executable, "-m", "pipidecay", "toys", "--rescattering", "two-body", "--lmax",
        "1", "--truth", "a11=0.55", "--truth", "a20=-0.3", "--quiet"]
LOOPBACK = {"127.0.0.1", "::1"}


# --- helpers ---

def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"{what} within {timeout} s"
        time.sleep(0.02)


def stored(path):
    """Lines of a store written so far (0 when it does not exist)."""
    try:
        return len(pathlib.Path(path).read_bytes().splitlines())
    except FileNotFoundError:
        return 0


def one_line(err):
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("pipidecay: error: "), err
    return lines[0]


@contextlib.contextmanager
def scheduler_process(workers=0, pythonpath=None):
    """A dask-scheduler and, when workers, a dask-worker of that many single-threaded
    worker processes, all on 127.0.0.1 (the dashboards there too); yields (address,
    client, processes). Every process and its descendants is ended afterwards."""
    from distributed import Client
    directory = tempfile.mkdtemp(prefix="pipidecay-faults-")
    scheduler_file = os.path.join(directory, "scheduler.json")
    env = dict(ENV)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    processes, family, client = [], set(), None
    try:
        processes.append(subprocess.Popen(
            [str(BIN / "dask-scheduler"), "--host", "127.0.0.1", "--port", "0",
             "--dashboard-address", "127.0.0.1:0", "--scheduler-file", scheduler_file],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(scheduler_file), 30, "the scheduler started")
        if workers:
            processes.append(subprocess.Popen(
                [str(BIN / "dask-worker"), "--scheduler-file", scheduler_file, "--host",
                 "127.0.0.1", "--nthreads", "1", "--nworkers", str(workers),
                 "--dashboard-address", "127.0.0.1:0", "--death-timeout", "30"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        client = Client(scheduler_file=scheduler_file, timeout="30s")
        if workers:
            client.wait_for_workers(workers, timeout=30)
        address = json.load(open(scheduler_file))["address"]
        assert address.startswith("tcp://127.0.0.1:")
        yield address, client, processes
    finally:
        for p in processes:
            family |= descendants(p.pid)
        if client is not None:
            with contextlib.suppress(Exception):
                client.close(timeout=5)
        for p in reversed(processes):
            end(p)
        end_pids(family)
        shutil.rmtree(directory, ignore_errors=True)


def worker_pids(client):
    return client.run(os.getpid)


def toys_command(args, **kwargs):
    return subprocess.Popen([*TOYS, *args], env=ENV, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                            **kwargs)


def finish(process, timeout):
    """(status, stdout, stderr) of a command started here, which must end within
    timeout seconds (it and its descendants are ended either way)."""
    family = descendants(process.pid)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        family |= descendants(process.pid)
        end(process)
        end_pids(family)
        pytest.fail(f"the command did not end within {timeout} s")
    return process.returncode, out, err


# --- 1. loopback only ---

def test_local_cluster_listens_on_loopback_alone_and_serves_no_http():
    from distributed import Client
    before = {port for _, port in listening(os.getpid())}
    cluster = study.local_cluster(2)
    client = Client(cluster)
    workers = {}
    try:
        workers = worker_pids(client)
        assert len(workers) == 2
        driver = [a for a in listening(os.getpid()) if a[1] not in before]
        # the scheduler and the two nannies, nothing else (no HTTP server on 8787)
        assert len(driver) == 3 and {host for host, _ in driver} == {"127.0.0.1"}, driver
        for address, pid in workers.items():
            # a worker listens on its own address alone
            assert listening(pid) == [("127.0.0.1", int(address.rsplit(":", 1)[1]))]
        assert cluster.dashboard_link == ""
    finally:
        client.close()
        cluster.close()
        end_pids(workers.values())

    # A dashboard asked for: on 127.0.0.1, and it answers.
    import urllib.request
    cluster = study.local_cluster(1, dashboard=True)
    try:
        link = cluster.dashboard_link
        assert link.startswith("http://127.0.0.1:")
        with urllib.request.urlopen(link.replace("/status", "/health"), timeout=10) as r:
            assert r.read() == b"ok"
        assert {host for host, port in listening(os.getpid()) if port not in before} \
            == {"127.0.0.1"}
    finally:
        cluster.close()
    with pytest.raises(ValueError, match="dashboard must be"):
        study.local_cluster(1, dashboard="0.0.0.0:8787")


def test_docs_cluster_commands_listen_on_the_interface_they_name():
    # The commands of docs/studies.md for a scheduler and workers on two machines, run
    # here with both machines as 127.0.0.1: every socket of every process they start is
    # on that interface, none on 0.0.0.0 or [::].
    text = (SOURCE_DIR / "docs" / "studies.md").read_text()
    commands = re.findall(r"^(?:alpha|beta)\$ +(dask-(?:scheduler|worker) .*)$", text, re.M)
    assert [c.split()[0] for c in commands] == ["dask-scheduler", "dask-worker",
                                               "dask-worker"], commands
    for c in commands:
        assert "--host" in c.split() and "--dashboard-address 127.0.0.1:" in c, c
    port = free_port()
    processes, family = [], set()
    from distributed import Client
    client = None
    try:
        for c in commands:
            c = c.replace("alpha:8786", f"127.0.0.1:{port}").replace("--port 8786",
                                                                      f"--port {port}")
            c = re.sub(r"\b(alpha|beta)\b", "127.0.0.1", c)
            c = c.replace("--nworkers 15", "--nworkers 1").replace("127.0.0.1:8787",
                                                                 "127.0.0.1:0")
            words = c.split()
            processes.append(subprocess.Popen([str(BIN / words[0]), *words[1:]], env=ENV,
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
            if words[0] == "dask-scheduler":
                wait_for(lambda: any(p == port for _, p in listening(processes[0].pid)),
                         30, "the scheduler listens")
        client = Client(f"tcp://127.0.0.1:{port}", timeout="30s")
        client.wait_for_workers(2, timeout=30)
        family = {p.pid for p in processes} | set(worker_pids(client).values())
        for p in processes:
            family |= descendants(p.pid)
        addresses = {pid: listening(pid) for pid in alive(family)}
        assert sum(map(len, addresses.values())) >= 5     # scheduler, 2 nannies, 2 workers
        assert all(host == "127.0.0.1" for a in addresses.values() for host, _ in a), \
            addresses
    finally:
        for p in processes:
            family |= descendants(p.pid)
        if client is not None:
            client.close(timeout=5)
        for p in reversed(processes):
            end(p)
        end_pids(family)


# --- 2. no silent hangs ---

def test_stalled_cluster_stops_and_names_the_outstanding_toys(tmp_path):
    store = tmp_path / "toys.jsonl"
    args = ["--events", "20000", "--toys", "24", "--seed", "3", "--chunk", "2",
            "--store", str(store), "--stall-timeout", "1.5"]
    with scheduler_process(workers=0) as (address, client, processes):
        # A scheduler without workers: the run stops after the stall timeout.
        started = time.monotonic()
        status, out, err = finish(toys_command([*args, "--scheduler", address]), 60)
        assert status == 3 and out == ""
        line = one_line(err)
        assert "no task finished in 1.5 s (the stall timeout) and the cluster has no " \
               "workers: 24 toys outstanding" in line
        assert line.endswith(f"the toys finished so far are in {store}, the same command "
                             "resumes")
        assert time.monotonic() - started < 30
        assert study.read_store(store).records == []        # a valid, empty store

        # Two workers, one of them stopped (SIGSTOP) once it runs a task: the other does
        # the rest, then the run stops naming the toys the stopped one holds.
        worker = subprocess.Popen(
            [str(BIN / "dask-worker"), address, "--host", "127.0.0.1", "--nthreads", "1",
             "--nworkers", "2", "--dashboard-address", "127.0.0.1:0"], env=ENV,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(worker)
        client.wait_for_workers(2, timeout=30)
        pids = worker_pids(client)
        run = toys_command([*args, "--scheduler", address])
        stopped = {}

        def stop_a_busy_worker():
            busy = [w for w, keys in client.processing().items() if keys]
            if stored(store) >= 3 and busy:
                stopped["address"] = busy[0]
                os.kill(pids[busy[0]], signal.SIGSTOP)
                return True
            return False

        try:
            wait_for(stop_a_busy_worker, 40, "a worker was busy")
            status, out, err = finish(run, 60)
        finally:
            end_pids(pids.values())
        assert status == 3
        line = one_line(err)
        assert re.search(r"no task finished in 1.5 s \(the stall timeout\): \d+ toys "
                         rf"outstanding \(model 0 toys \d+\.\.\d+ on {stopped['address']}",
                         line), line
        outstanding = int(re.search(r"(\d+) toys outstanding", line).group(1))
        records = study.read_store(store).records
        assert len(records) + outstanding == 24 and 0 < outstanding < 24
        assert len({r["toy"] for r in records}) == len(records)


def test_local_study_whose_workers_all_end_does_not_hang(tmp_path):
    # SIGTERM to every worker process, as an out-of-memory killer does: the nannies start
    # new ones and the study ends, or (when dask loses a task on the way) it stops after
    # the stall timeout with a valid store; it never waits on.
    store = tmp_path / "toys.jsonl"
    run = toys_command(["--events", "20000", "--toys", "40", "--chunk", "1", "--workers",
                        "2", "--store", str(store), "--stall-timeout", "3"])
    try:
        wait_for(lambda: stored(store) >= 6, 60, "six toys stored")
        workers = [p for p in psutil.Process(run.pid).children()
                   if "resource_tracker" not in " ".join(p.cmdline())]
        assert len(workers) == 2
        for p in workers:
            p.terminate()
    except BaseException:
        end(run)
        raise
    status, out, err = finish(run, 60)
    records = study.read_store(store).records
    assert len({r["toy"] for r in records}) == len(records)
    if status == 0:
        assert len(records) == 40 and "40 of 40 toys in the store" in out and err == ""
    else:
        assert status == 3, err
        assert one_line(err).endswith(f"the toys finished so far are in {store}, the same "
                                      "command resumes")


def test_lost_scheduler_is_one_line_naming_the_store(tmp_path):
    store = tmp_path / "toys.jsonl"
    with scheduler_process(workers=1) as (address, client, processes):
        pids = worker_pids(client)
        run = toys_command(["--events", "20000", "--toys", "40", "--chunk", "1", "--store",
                            str(store), "--scheduler", address])
        try:
            wait_for(lambda: stored(store) >= 4, 60, "three toys stored")
            os.kill(processes[0].pid, signal.SIGKILL)
            started = time.monotonic()
            status, out, err = finish(run, 60)
        finally:
            end_pids(pids.values())
        assert status == 3 and time.monotonic() - started < 40
        line = one_line(err)
        assert f"lost the connection to the scheduler {address}" in line
        assert line.endswith(f"the toys finished so far are in {store}, the same command "
                             "resumes")
        assert 3 <= len(study.read_store(store).records) < 40


# --- 3. signals ---

def _ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@pytest.mark.parametrize("case", ["background job", "terminal", "SIGTERM", "at start"])
def test_signals_stop_the_toys_command_in_one_line(tmp_path, case):
    # "background job": started with SIGINT ignored, as a non-interactive shell starts
    # one, then SIGINT to its process group as a terminal sends it; "terminal": the same
    # with SIGINT at its default (the workers must not print tracebacks); "SIGTERM" to
    # the command alone; "at start": SIGINT to the group while the local cluster starts.
    store = tmp_path / "toys.jsonl"
    run = toys_command(["--events", "20000", "--toys", "60", "--chunk", "5", "--workers",
                        "2", "--store", str(store)], start_new_session=True,
                       preexec_fn=_ignore_sigint if case == "background job" else None)
    family = set()

    def ready():
        family.update(descendants(run.pid))
        if case == "at start":
            return len(family) >= 2
        return stored(store) >= 4

    try:
        wait_for(ready, 60, "the study running")
        signalled = time.monotonic()
        if case == "SIGTERM":
            os.kill(run.pid, signal.SIGTERM)
        else:
            os.killpg(run.pid, signal.SIGINT)
        status, out, err = finish(run, 60)
        stopped = time.monotonic() - signalled
    finally:
        end(run)
    assert status == 1 and out == ""
    line = one_line(err)                     # no traceback of the command or a worker
    word = "stopped by SIGTERM" if case == "SIGTERM" else "interrupted"
    assert line == f"pipidecay: error: {word}: the toys finished so far are in {store}; " \
        "the same command resumes"
    assert stopped < 15
    wait_for(lambda: not alive(family), 10, "the worker processes ended")
    if case != "at start":
        assert 3 <= len(study.read_store(store).records) < 60


def test_cancelled_chunk_stops_on_its_worker(tmp_path):
    # A task of 40 toys of about 0.3 s each, its run interrupted a second into it: the
    # worker stops it after the toy it is on, not 10 s later.
    store = tmp_path / "toys.jsonl"
    with scheduler_process(workers=1) as (address, client, processes):
        pids = worker_pids(client)
        run = toys_command(["--events", "60000", "--toys", "40", "--chunk", "40", "--store",
                            str(store), "--scheduler", address])

        def busy():
            return any(client.run(lambda dask_worker: len(dask_worker.active_threads))
                       .values())

        try:
            wait_for(busy, 60, "the worker running the task")
            time.sleep(1.0)
            run.send_signal(signal.SIGINT)
            status, out, err = finish(run, 30)
            assert status == 1 and "interrupted" in one_line(err)
            # idle within 3 s of the command's end (the rest of the task: about 10 s)
            wait_for(lambda: not busy(), 3, "the worker idle")
        finally:
            end_pids(pids.values())
        assert study.read_store(store).records == []


# --- 5. stores are regular files ---

def test_stores_must_be_regular_files(tmp_path):
    # In a child with 1 GB of address space: a device read to memory would fail there.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "folder").mkdir()
    code = f"""
    import json, sys
    from pipidecay import study
    out = {{}}
    for path in ["/dev/zero", "/dev/full", "/dev/null", {str(fifo)!r},
                 {str(tmp_path / 'folder')!r}]:
        for how in ("read", "run"):
            try:
                if how == "read":
                    study.read_store(path)
                else:
                    study.run_study({TWO_BODY!r}, {TRUTH!r}, 100, 1, progress=False,
                                    store=path)
                out[path + " " + how] = "accepted"
            except (ValueError, OSError) as e:
                out[path + " " + how] = type(e).__name__ + ": " + str(e)
    print(json.dumps(out))
    """
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (1024 ** 3, 1024 ** 3))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=ENV,
                       capture_output=True, text=True, timeout=60, preexec_fn=limit)
    assert r.returncode == 0, r.stderr
    for key, message in json.loads(r.stdout).items():
        path = key.rsplit(" ", 1)[0]
        kind = ("a character device" if path.startswith("/dev/") else
                "a pipe" if path.endswith("fifo") else "a directory")
        if key.endswith("folder run"):
            # opening a folder to write fails before it can be looked at
            assert message == f"OSError: cannot open the store {path}: Is a directory", key
        else:
            assert message == f"StoreMismatch: the store {path} is {kind}, not a regular " \
                "file: a store is a file of its own", key
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "folder"]


def test_write_failures_name_the_file(tmp_path):
    # 2 kB of file size: the header and a few records, then EFBIG.
    command = " ".join([*TOYS, "--events", "500", "--toys", "40", "--serial", "--store",
                        "toys.jsonl"])
    r = subprocess.run(["bash", "-c", f"ulimit -f 2; {command}"], cwd=tmp_path, env=ENV,
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 1 and r.stdout == ""
    assert one_line(r.stderr) == "pipidecay: error: cannot write the store toys.jsonl: " \
        "File too large"
    assert 0 < len(study.read_store(tmp_path / "toys.jsonl").records) < 40
    # The figure of a finished study into a full device.
    r = subprocess.run([*TOYS, "--events", "500", "--toys", "2", "--serial", "--store",
                        "two.jsonl", "--plot", "/dev/full"], cwd=tmp_path, env=ENV,
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 1 and "2 of 2 toys in the store" in r.stdout
    assert one_line(r.stderr) == "pipidecay: error: cannot write the figure /dev/full: No " \
        "space left on device"


# --- 10. identities in the header ---

def _acceptance_a(x, y):
    return 1.0 - 0.3 * y


SCALE = 0.3


def test_header_names_each_function_by_its_code_and_the_package_by_its_build(tmp_path):
    tilted = lambda x, y: 1.0 - 0.3 * y            # noqa: E731
    steep = lambda x, y: np.exp(3 * x)              # noqa: E731
    same = lambda x, y: 1.0 - 0.3 * y               # noqa: E731

    def header(acceptance):
        return study.Study(TWO_BODY, TRUTH, 300, 2, seed=1,
                           fit_options={"acceptance": acceptance}).header()

    def identity(f):
        return header(f)["study"]["fit"]["acceptance"]

    assert identity(tilted)["function"] == identity(steep)["function"] == \
        f"{__name__}.test_header_names_each_function_by_its_code_and_the_package_by_its_" \
        "build.<locals>.<lambda>"
    assert identity(tilted) != identity(steep)
    assert identity(tilted)["sha256"] == identity(same)["sha256"]

    def scaled(k):
        return lambda x, y: 1.0 - k * y

    def default(x, y, k=0.3):
        return 1.0 - k * y

    def other_default(x, y, k=0.4):
        return 1.0 - k * y

    def reads_global(x, y):
        return 1.0 - SCALE * y

    assert identity(scaled(0.3)) != identity(scaled(0.4))           # closure values
    assert identity(scaled(0.3))["sha256"] == identity(scaled(0.3))["sha256"]
    assert identity(default)["sha256"] != identity(other_default)["sha256"]   # defaults
    first = identity(reads_global)
    globals()["SCALE"] = 0.4
    try:
        assert identity(reads_global) != first                       # a global it reads
    finally:
        globals()["SCALE"] = 0.3
    assert identity(np.exp) == {"function": "numpy.exp"} != identity(np.cos)

    h = header(tilted)
    assert h["package"] == study.package_identity()
    assert h["package"]["version"] == pipidecay.__version__
    assert re.fullmatch(r"[0-9a-f]{64}", h["package"]["build"])
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    assert re.search(r"project\(pipidecay VERSION (\S+)", cmake).group(1) == \
        pipidecay.__version__

    # Study A's store is refused by study B, whose acceptance is another lambda.
    store = tmp_path / "toys.jsonl"
    study.Study(TWO_BODY, TRUTH, 300, 2, seed=1,
                fit_options={"acceptance": tilted}).run(progress=False, store=store)
    before = store.read_bytes()
    with pytest.raises(study.StoreMismatch, match=r"holds another study \(fit\.acceptance "
                       r"differs: a function that computes something else\)"):
        study.Study(TWO_BODY, TRUTH, 300, 2, seed=1,
                    fit_options={"acceptance": steep}).run(progress=False, store=store)
    assert store.read_bytes() == before
    # The same code under another name resumes it.
    again = study.Study(TWO_BODY, TRUTH, 300, 2, seed=1, fit_options={"acceptance": same})
    assert len(again.run(progress=False, store=store).records) == 2

    # A store of another build, and one of an earlier version (no package, functions by
    # name): read_store reads them, a run refuses them untouched.
    lines = before.decode().splitlines()
    found = json.loads(lines[0])
    other = {**found, "package": {**found["package"], "build": "0" * 64}}
    earlier = json.loads(lines[0])
    del earlier["package"]
    earlier["study"]["fit"]["acceptance"] = {"function": identity(tilted)["function"]}
    for head, message in [(other, r"was written by pipidecay 0\.1\.0 \(build 000000000000"
                                  r"\), this is pipidecay 0\.1\.0 \(build [0-9a-f]{12}\): "
                                  "the toys of two builds would mix"),
                          (earlier, "was written by an earlier version of pipidecay")]:
        text = "\n".join([json.dumps(head), *lines[1:]]) + "\n"
        store.write_text(text)
        assert len(study.read_store(store).records) == 2
        with pytest.raises(study.StoreMismatch, match=message):
            again.run(progress=False, store=store)
        assert store.read_text() == text


def test_worker_of_another_build_is_refused(tmp_path):
    # The package copied and one comment changed: a worker that imports the copy runs
    # another build, and its tasks are refused instead of mixing its toys in.
    package = pathlib.Path(pipidecay.__file__).resolve().parent
    copy = tmp_path / "python"
    shutil.copytree(package, copy / "pipidecay",
                    ignore=shutil.ignore_patterns("__pycache__"))
    toy = copy / "pipidecay" / "study" / "toy.py"
    toy.write_text(toy.read_text() + "# another build\n")
    store = tmp_path / "toys.jsonl"
    with scheduler_process(workers=1, pythonpath=str(copy)) as (address, client, _):
        pids = worker_pids(client)
        try:
            with pytest.raises(RuntimeError, match=r"failed on the cluster after 0 retries: "
                               r"RuntimeError: the worker tcp://127\.0\.0\.1:\d+ runs "
                               r"pipidecay 0\.1\.0 \(build [0-9a-f]{12}\), the study "
                               r"pipidecay 0\.1\.0 \(build [0-9a-f]{12}\)"):
                study.run_study(TWO_BODY, TRUTH, 300, 2, progress=False, client=address,
                                store=store, retries=0)
        finally:
            end_pids(pids.values())
    assert study.read_store(store).records == []


# --- 16-18. the command's messages and limits ---

@pytest.mark.parametrize("scheduler, message", [
    ("", "the scheduler address must be tcp://HOST:PORT, not ''"),
    ("ucx://127.0.0.1:8786", "ucx:// is not supported, only tcp://HOST:PORT"),
    ("tls://127.0.0.1:8786", "tls:// is not supported, only tcp://HOST:PORT"),
    ("inproc://x", "inproc:// is not supported, only tcp://HOST:PORT"),
    ("tcp://127.0.0.1", "must be tcp://HOST:PORT, not 'tcp://127.0.0.1'"),
    ("tcp://127.0.0.1:99999", "must be tcp://HOST:PORT"),
])
def test_scheduler_addresses_other_than_tcp_are_refused(tmp_path, scheduler, message):
    from pipidecay.cli import main
    import io
    err = io.StringIO()
    status = main(["toys", "--rescattering", "two-body", "--lmax", "1", "--truth",
                   "a11=0.5", "--events", "100", "--toys", "1", "--store",
                   str(tmp_path / "toys.jsonl"), "--quiet", "--scheduler", scheduler],
                  io.StringIO(), err)
    assert status == 1
    line = one_line(err.getvalue())
    assert line.startswith("pipidecay: error: toys: --scheduler: ") and message in line
    assert not (tmp_path / "toys.jsonl").exists()


def test_limits_are_refused_before_anything_runs(tmp_path):
    # In a child of 2 GB of address space, so that a list of 10^12 pending toys would
    # fail there rather than here.
    base = " ".join([*TOYS, "--serial", "--store", "toys.jsonl"])
    for extra, message in [
        ("--events 100 --toys 1000000000000", "a study holds at most 1000000 toys over all "
                                               "its models"),
        ("--events 1000000000000 --toys 2", "events must be at most 10000000 per toy"),
        ("--events 100 --toys 40000 --band", "not 29 x 40000"),
    ]:
        r = subprocess.run(["bash", "-c", f"ulimit -v 2000000; {base} {extra}"],
                           cwd=tmp_path, env=ENV, capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        assert r.returncode == 1 and r.stdout == "", r.stderr
        assert message in one_line(r.stderr)
        assert not (tmp_path / "toys.jsonl").exists()


def test_study_whose_every_toy_failed_exits_1_with_the_reason(tmp_path, monkeypatch):
    import io

    import pipidecay.analysis
    from pipidecay.cli import main

    def refuse(*args, **kwargs):
        raise FloatingPointError("the likelihood is not finite")
    monkeypatch.setattr(pipidecay.analysis, "fit", refuse)
    out, err = io.StringIO(), io.StringIO()
    status = main([*TOYS[3:], "--events", "100", "--toys", "3", "--serial", "--store",
                   str(tmp_path / "toys.jsonl")], out, err)
    assert status == 1
    assert "3 of 3 toys in the store" in out.getvalue() and "3 failed" in out.getvalue()
    assert one_line(err.getvalue()) == "pipidecay: error: every one of the 3 toys failed " \
        "(the first: FloatingPointError: the likelihood is not finite)"
