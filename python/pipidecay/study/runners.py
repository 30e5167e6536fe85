"""Where a study's toys run: serially, on a local dask cluster or on a dask scheduler."""

import contextlib
import os
import re
import signal
import time
from collections import deque

from .parameters import check_integer, package_identity
from .toy import ToyCache, toy_record

# Largest number of toys in one task.
MAX_CHUNK = 5
# Default seconds a run on a cluster waits for the next task to finish before it stops.
STALL_TIMEOUT = 300.0
# Seconds a local cluster may go without a live worker process before the run stops (a
# nanny replaces a worker process that died within a few seconds).
_NO_PROCESS_SECONDS = 10.0
# Seconds between looks at the finished tasks, and between looks at the cluster.
_POLL_SECONDS = 0.005
_WATCH_SECONDS = 0.5
# Attribute of a dask Worker holding its ToyCache (models, samplers, fit inputs).
_WORKER_CACHE = "_pipidecay_study_models"
_WORKER_BLAS = "_pipidecay_study_blas_one_thread"
# Attribute of a dask Worker holding the identity of the package its process runs.
_WORKER_PACKAGE = "_pipidecay_study_package"
# Freed memory a worker process keeps for reuse (glibc's trim threshold) and the size
# from which an allocation gets a mapping of its own: dask's nanny starts workers with
# MALLOC_TRIM_THRESHOLD_=65536, under which each temporary array of a toy above 128 KB
# is a fresh mapping whose pages fault in again (toys took 1.8 times as long).
_TRIM_THRESHOLD = 256 << 20
_MMAP_THRESHOLD = 32 << 20


class StudyStalled(RuntimeError):
    """A run on a cluster stopped because it could not go on: no task finished within the
    stall timeout, every worker process of its local cluster ended, or its scheduler is
    gone. outstanding: [(j, [i, ...])] the toys not finished. The store holds every toy
    finished before; the same run resumes."""

    def __init__(self, message, outstanding=()):
        super().__init__(message)
        self.outstanding = list(outstanding)


def run_toys(work, pending, chunk, keep, client=None, retries=3,
             stall_timeout=STALL_TIMEOUT):
    """Runs the toys pending ((j, i) pairs) of the description work, handing the records
    of each finished task to keep: serially in this process when client is None, else on
    the cluster of client ("local", an address or a dask.distributed.Client; see
    Study.run). chunk: toys per task, None for the default."""
    if not pending:
        return
    if client is None:
        _run_serial(work, pending, chunk or MAX_CHUNK, keep)
    else:
        _run_cluster(work, pending, chunk, keep, client, retries, stall_timeout)


# --- tasks and the serial runner ---

def _blas_thread_controls():
    """(get, set) pairs of the thread count of every OpenBLAS loaded in this process."""
    import ctypes
    paths = set()
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 6 and "blas" in os.path.basename(fields[-1]):
                    paths.add(fields[-1])
    except OSError:
        return []
    controls = []
    for path in sorted(paths):
        try:
            lib = ctypes.CDLL(path)
            controls.append((lib.openblas_get_num_threads, lib.openblas_set_num_threads))
        except (OSError, AttributeError):
            continue
    return controls


class _OneBlasThread:
    """Runs OpenBLAS on one thread inside the block (the sums of a matrix product split
    over threads round differently), restoring the previous count on exit when restore
    is true."""

    def __init__(self, restore):
        self.restore = restore
        self.previous = []

    def __enter__(self):
        # Every count is read before any is set: two handles may reach one library.
        controls = _blas_thread_controls()
        self.previous = [(set_, int(get())) for get, set_ in controls]
        for _, set_ in controls:
            set_(1)
        return self

    def __exit__(self, *exc):
        if self.restore:
            for set_, n in reversed(self.previous):
                set_(n)
        return False


def _worker():
    """The dask Worker of this process, or None outside a worker."""
    try:
        from distributed import get_worker
        return get_worker()
    except (ImportError, ValueError):
        return None


def _run_chunk(work, j, toys):
    """Task of a cluster: the records of toys (a list of indices) of model j. A task
    cancelled while it runs stops before its next toy by raising (a cancelled task's
    result is not wanted; should dask resume it after all, the error reruns it whole)."""
    worker = _worker()
    if worker is None:
        cache = ToyCache()
        with _OneBlasThread(restore=True):
            return [toy_record(work, cache, j, i) for i in toys]
    _check_package(worker, work)
    cache = worker_cache(worker)
    # A worker process keeps OpenBLAS on one thread and freed memory for reuse once it
    # has run toys (set by its first task).
    if not worker.__dict__.get(_WORKER_BLAS):
        _keep_freed_memory()
        with _OneBlasThread(restore=False):
            worker.__dict__[_WORKER_BLAS] = True
    records = []
    for i in toys:
        if _cancelled(worker):
            raise RuntimeError(f"the task of toys {toys[0]}..{toys[-1]} of model {j} was "
                               f"cancelled: it stopped before toy {i}")
        records.append(toy_record(work, cache, j, i))
    return records


def _check_package(worker, work):
    """RuntimeError unless the worker's process runs the build of pipidecay that the
    study's description names (the package's identity of this process, kept on the
    worker)."""
    wanted = work.get("package")
    if wanted is None:
        return
    mine = worker.__dict__.get(_WORKER_PACKAGE)
    if mine is None:
        mine = worker.__dict__[_WORKER_PACKAGE] = package_identity()
    if mine != wanted:
        raise RuntimeError(
            f"the worker {worker.address} runs pipidecay {mine['version']} (build "
            f"{mine['build'][:12]}), the study pipidecay {wanted['version']} (build "
            f"{wanted['build'][:12]}): its toys could differ; start the workers with the "
            "build of the process that runs the study")


def _cancelled(worker):
    """Whether the task this thread runs on the worker was cancelled or released (the
    run that wanted it stopped). dask cannot stop a running task: the task itself stops
    between two toys."""
    try:
        ts = worker.state.tasks.get(worker.get_current_task())
        return ts is None or ts.state in ("cancelled", "released", "forgotten")
    except Exception:  # a worker of another dask version: run the task to its end
        return False


def _keep_freed_memory():
    """glibc keeps up to _TRIM_THRESHOLD of freed memory and maps allocations of their
    own only from _MMAP_THRESHOLD (nothing happens without glibc)."""
    import ctypes
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt(-3, _MMAP_THRESHOLD)        # M_MMAP_THRESHOLD
        libc.mallopt(-1, _TRIM_THRESHOLD)        # M_TRIM_THRESHOLD
    except (OSError, AttributeError):
        pass


def worker_cache(worker):
    """The ToyCache of a dask Worker, kept on it for the life of the worker process
    (bounded: see ToyCache)."""
    cache = worker.__dict__.get(_WORKER_CACHE)
    if not isinstance(cache, ToyCache):
        cache = worker.__dict__[_WORKER_CACHE] = ToyCache()
    return cache


def _identity(value):
    return value


def _chunks(pending, size):
    """(j, [i, ...]) groups of at most size consecutive pending toys of one model."""
    out = []
    for j, i in pending:
        if out and out[-1][0] == j and len(out[-1][1]) < size:
            out[-1][1].append(i)
        else:
            out.append((j, [i]))
    return out


def _run_serial(work, pending, size, keep):
    cache = ToyCache()
    chunks = _chunks(pending, size)
    if work["generator"] is not None:
        # The events of a toy serve every model while the cache holds them.
        chunks.sort(key=lambda chunk: (chunk[1][0], chunk[0]))
    with _OneBlasThread(restore=True):
        for j, toys in chunks:
            keep([toy_record(work, cache, j, i) for i in toys])


# --- on a cluster ---

def usable_cpus(cgroup="/sys/fs/cgroup"):
    """CPUs this process may run on: its affinity mask, capped by a CPU quota of its
    cgroup (v2 cpu.max, or v1 cpu/cpu.cfs_quota_us over cpu/cpu.cfs_period_us, under the
    directory cgroup), rounded down, at least 1."""
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 1

    def read(name):
        with open(os.path.join(cgroup, name), encoding="ascii") as f:
            return f.read().split()

    quota = None
    try:
        q, p = read("cpu.max")[:2]
        if q != "max" and int(p) > 0:
            quota = int(q) / int(p)
    except (OSError, ValueError):
        try:
            q, p = int(read("cpu/cpu.cfs_quota_us")[0]), int(read("cpu/cpu.cfs_period_us")[0])
            if q > 0 and p > 0:
                quota = q / p
        except (OSError, ValueError, IndexError):
            pass
    if quota is not None:
        n = min(n, int(quota))
    return max(1, n)


_LOOPBACK_DASHBOARD = re.compile(r"127\.0\.0\.1:([0-9]{1,5})", re.ASCII)


def _dashboard_address(dashboard):
    if dashboard is False or dashboard is None:
        return None
    if dashboard is True:
        return "127.0.0.1:0"
    m = _LOOPBACK_DASHBOARD.fullmatch(dashboard) if isinstance(dashboard, str) else None
    if not m or int(m.group(1)) > 65535:
        raise ValueError("dashboard must be False, True (127.0.0.1 at a free port) or "
                         f"\"127.0.0.1:PORT\", not {dashboard!r}")
    return dashboard


@contextlib.contextmanager
def _sigint_blocked():
    """SIGINT blocked in this thread inside the block: the cluster's event-loop thread,
    started inside, keeps it blocked, and so do the worker processes it spawns until
    they ignore it (a terminal's Ctrl-C while they import would print their
    tracebacks); the process still receives it. multiprocessing's resource tracker is
    started first: starting it unblocks SIGINT in the thread that does."""
    try:
        from multiprocessing import resource_tracker
        resource_tracker.ensure_running()
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    except (AttributeError, OSError, ValueError):
        yield
        return
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def local_cluster(workers=None, dashboard=False):
    """A dask cluster of single-threaded worker processes (default one per usable CPU),
    each with OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = 1 set before it starts, without
    dask's statistical profiler. Its scheduler, nannies and workers listen on 127.0.0.1
    alone, and no HTTP server runs unless dashboard is True (the scheduler's dashboard on
    127.0.0.1 at a free port, cluster.dashboard_link) or "127.0.0.1:PORT". The worker
    processes ignore SIGINT (the process that runs the study answers Ctrl-C and closes
    the cluster); dask's own log lines below CRITICAL are silenced (a run reports its
    failures itself). The caller closes it."""
    import logging

    import dask
    from distributed import Nanny, SpecCluster
    from distributed.worker_memory import parse_memory_limit

    from ._servers import LoopbackScheduler, LoopbackWorker
    workers = usable_cpus() if workers is None else check_integer("workers", workers, 1)
    address = _dashboard_address(dashboard)
    single = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    # dask's logging in a worker process, set up when it imports distributed.
    quiet = {"DASK_LOGGING__DISTRIBUTED": "critical"}
    scheduler = {"cls": LoopbackScheduler, "options": {
        "host": "127.0.0.1", "port": 0, "protocol": "tcp://",
        "dashboard": address is not None, "dashboard_address": address}}
    worker = {"cls": Nanny, "options": {
        "host": "127.0.0.1", "protocol": "tcp://", "nthreads": 1,
        "worker_class": LoopbackWorker, "dashboard": False, "dashboard_address": None,
        "memory_limit": parse_memory_limit("auto", 1, workers,
                                           logger=logging.getLogger("distributed")),
        "silence_logs": logging.CRITICAL, "env": single}}
    pre = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}) or {})
    # The statistical profiler (for the dashboard) samples the worker's threads every
    # 10 ms under the GIL; off.
    with dask.config.set({"distributed.nanny.pre-spawn-environ": {**pre, **single, **quiet},
                          "distributed.worker.profile.enabled": False}), \
            _sigint_blocked():
        return SpecCluster(scheduler=scheduler, workers=dict.fromkeys(range(workers), worker),
                           worker=worker, silence_logs=logging.CRITICAL)


_ADDRESS = re.compile(r"tcp://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9][A-Za-z0-9.-]*):([0-9]{1,5})",
                      re.ASCII)


def check_address(address):
    """address, a scheduler's "tcp://HOST:PORT"; ValueError for anything else (dask's
    other protocols, tls://, ucx://, ws://, inproc://, are not supported: a study reaches
    its scheduler over plain TCP)."""
    m = _ADDRESS.fullmatch(address) if isinstance(address, str) else None
    if m and 1 <= int(m.group(2)) <= 65535:
        return address
    scheme = address.partition("://")[0] if isinstance(address, str) and "://" in address \
        else None
    if scheme and scheme != "tcp":
        raise ValueError(f"the scheduler address {address!r}: {scheme}:// is not supported, "
                         "only tcp://HOST:PORT")
    raise ValueError(f"the scheduler address must be tcp://HOST:PORT, not {address!r}")


def _threads(client):
    try:
        return sum(client.nthreads().values())
    except Exception:  # the scheduler did not answer: keep the last window
        return 0


def _toys_text(chunks, limit=4):
    """"model j toys a..b" of (j, toys, where) triples, the first few."""
    parts = []
    for j, toys, where in chunks[:limit]:
        span = f"{toys[0]}" if len(toys) == 1 else f"{toys[0]}..{toys[-1]}"
        parts.append(f"model {j} toys {span}" + (f" on {where}" if where else ""))
    if len(chunks) > limit:
        parts.append(f"{len(chunks) - limit} more tasks")
    return ", ".join(parts)


class _Watch:
    """Whether a run on a cluster can go on: its scheduler connected, a live worker
    process in a local cluster of this process, a task finished within the stall
    timeout; StudyStalled otherwise."""

    def __init__(self, client, timeout):
        self.client = client
        self.timeout = timeout
        self.nannies = _local_nannies(client)
        self.last = self.looked = time.monotonic()
        self.without_process = None

    def progress(self):
        self.last = time.monotonic()

    def check(self, futures, unsent):
        """futures: {key: (future, j, toys, ...)} not finished; unsent: [(j, toys)] not
        yet submitted."""
        now = time.monotonic()
        if now - self.looked < _WATCH_SECONDS:
            return
        self.looked = now
        if self.client.status in ("closing", "closed"):
            self.stop(f"lost the connection to the scheduler {self._address()} (it "
                      "stopped, or its machine is gone)", futures, unsent, where=False)
        if self.nannies is not None:
            alive = sum(1 for n in self.nannies() if n.is_alive())
            if alive:
                self.without_process = None
            elif self.without_process is None:
                self.without_process = now
            elif now - self.without_process > _NO_PROCESS_SECONDS:
                self.stop("every worker process of the local cluster has ended and none "
                          f"was replaced in {_NO_PROCESS_SECONDS:g} s", futures, unsent,
                          where=False)
        if now - self.last > self.timeout:
            workers = _threads(self.client)
            why = (f"no task finished in {self.timeout:g} s (the stall timeout)"
                   + (" and the cluster has no workers" if not workers else ""))
            self.stop(why, futures, unsent, where=bool(workers))

    def lost(self, futures, unsent):
        """StudyStalled when the scheduler's connection is gone (its futures then come
        back cancelled); nothing otherwise."""
        if self.client.status != "running":
            self.stop(f"lost the connection to the scheduler {self._address()}", futures,
                      unsent, where=False)

    def _address(self):
        try:
            return self.client.scheduler.address
        except Exception:
            return "of the run"

    def stop(self, why, futures, unsent, where):
        holders = {}
        if where:
            try:
                for worker, keys in self.client.processing().items():
                    holders.update(dict.fromkeys(keys, worker))
            except Exception:
                pass
        running = [(v[1], v[2], holders.get(key)) for key, v in futures.items()]
        n = sum(len(t) for _, t, _ in running) + sum(len(t) for _, t in unsent)
        text = f"{why}: {n} toys outstanding"
        if running:
            text += f" ({_toys_text(running)}"
            text += f"; {len(unsent)} tasks not yet sent)" if unsent else ")"
        raise StudyStalled(text, [(j, toys) for j, toys, _ in running] + list(unsent))


def _local_nannies(client):
    """A function giving the nannies of the client's cluster when the cluster runs in this
    process (a local cluster: its worker processes can be seen ending), else None."""
    cluster = getattr(client, "cluster", None)
    workers = getattr(cluster, "workers", None)
    if not isinstance(workers, dict):
        return None
    from distributed import Nanny
    if not workers or not all(isinstance(w, Nanny) for w in workers.values()):
        return None
    return lambda: [w for w in list(workers.values()) if isinstance(w, Nanny)]


def _cancel(client, futures):
    """Cancels futures on the cluster, if it can still be reached."""
    if client.status == "running":
        with contextlib.suppress(Exception):
            client.cancel(futures, force=True)


def _worker_threads(client):
    """{worker address: threads} of the cluster, None when the scheduler did not
    answer."""
    try:
        return {str(a): max(1, int(n)) for a, n in client.nthreads().items()}
    except Exception:
        return None


class _Lanes:
    """Which chunk of a study a worker runs next. The chunks ((j, toys) pairs in the
    order of model and toy) are split into one lane of consecutive chunks per worker,
    in proportion to its threads: consecutive chunks share their model, so each worker
    builds few of the models of a study of many (the 29 of a band). With one generating
    model (interleave), a lane runs its chunks by toys first, then model, so that the
    events a worker draws for a toy serve every model of its lane while it still holds
    them. A worker whose lane runs dry takes the back half of the longest lane left, a
    lane of a worker that left included; a worker that joins starts with an empty lane.
    Where a chunk runs does not change its records."""

    def __init__(self, chunks, workers, interleave=False):
        self.lanes = {}
        n = len(chunks)
        total = sum(workers.values())
        start = used = 0
        for address, threads in sorted(workers.items(), key=lambda item: str(item[0])):
            used += threads
            end = (n * used) // total
            lane = list(range(start, end))
            if interleave:
                lane.sort(key=lambda c: (chunks[c][1][0], chunks[c][0]))
            self.lanes[address] = deque(lane)
            start = end

    def next(self, address):
        """The next chunk for the worker at address, None when none is left."""
        lane = self.lanes.setdefault(address, deque())
        if not lane:
            victim = max(self.lanes.values(), key=len)
            for _ in range((len(victim) + 1) // 2):
                lane.appendleft(victim.pop())
        return lane.popleft() if lane else None


def _run_cluster(work, pending, chunk, keep, client, retries, stall_timeout):
    from distributed import Client, as_completed

    cluster = own = None
    try:
        if isinstance(client, str) and client == "local":
            cluster = local_cluster()
            own = client = Client(cluster)
        elif isinstance(client, str):
            own = client = Client(check_address(client), timeout="30s")
        elif not isinstance(client, Client):
            raise ValueError(f"client must be None, \"local\", an address tcp://host:port "
                             f"or a dask.distributed.Client, not {client!r}")
        threads = max(1, _threads(client))
        if chunk is None:
            chunk = max(1, min(MAX_CHUNK, len(pending) // (4 * threads)))
        chunks = _chunks(pending, chunk)
        # The description travels once: a task's result held on the cluster (and
        # recomputed from the scheduler's copy should every worker holding it die).
        work_future = client.submit(_identity, work, pure=False, retries=retries)
        # Results arrive with their futures (gathered in the background, in batches).
        # Each worker gets the chunks of its lane, two per thread in flight, sent to it
        # with loose restrictions: the scheduler runs them elsewhere should it leave.
        queue = as_completed(with_results=True, raise_errors=False)
        futures = {}
        workers = _worker_threads(client) or {}
        lanes = _Lanes(chunks, workers or {None: 1}, work["generator"] is not None)
        busy = {}
        window_checked = time.monotonic()
        watch = _Watch(client, stall_timeout)

        def fill():
            # Without a known worker the chunks go to any (about four per thread).
            for address, n in (workers or {None: 2 * threads + 2}).items():
                while busy.get(address, 0) < 2 * n:
                    c = lanes.next(address)
                    if c is None:
                        return
                    j, toys = chunks[c]
                    where = {} if address is None else {"workers": [address],
                                                        "allow_other_workers": True}
                    f = client.submit(_run_chunk, work_future, j, toys, pure=False,
                                      retries=retries, **where)
                    futures[f.key] = (f, j, toys, address)
                    busy[address] = busy.get(address, 0) + 1
                    queue.add(f)

        def unsent():
            return [chunks[c] for lane in lanes.lanes.values() for c in lane]

        try:
            fill()
            while futures:
                done = queue.next_batch(block=False)
                if not done:
                    watch.check(futures, unsent())
                    time.sleep(_POLL_SECONDS)
                    continue
                watch.progress()
                for f, records in done:
                    _, j, toys, address = futures[f.key]
                    # What came back tells (the future's status may have moved on since):
                    # the task's records, or its exception (type, value, traceback), or
                    # CancelledError.
                    if not isinstance(records, list):
                        watch.lost(futures, unsent())
                        e = records[1] if isinstance(records, tuple) else records
                        raise RuntimeError(f"the toys {toys[0]}..{toys[-1]} of model {j} "
                                           f"failed on the cluster after {retries} retries: "
                                           f"{type(e).__name__}: {e}")
                    del futures[f.key]
                    busy[address] -= 1
                    f.release()
                    keep(records)
                now = time.monotonic()
                if now - window_checked > 2.0:
                    # Workers may join or leave.
                    workers = _worker_threads(client) or workers
                    window_checked = now
                fill()
        except BaseException:
            # Ctrl-C, a failed task, a stall: nothing more runs for this study.
            _cancel(client, [work_future] + [v[0] for v in futures.values()])
            raise
    finally:
        if own is not None:
            with contextlib.suppress(Exception):
                own.close(timeout=10)
        if cluster is not None:
            cluster.close()
