"""Where a study's toys run: serially, on a local dask cluster or on a dask scheduler."""

import os
import time
from collections import deque

from .parameters import check_integer
from .toy import ToyCache, toy_record

# Largest number of toys in one task.
MAX_CHUNK = 5
# Attribute of a dask Worker holding its ToyCache (models, samplers, fit inputs).
_WORKER_CACHE = "_pipidecay_study_models"
_WORKER_BLAS = "_pipidecay_study_blas_one_thread"
# Freed memory a worker process keeps for reuse (glibc's trim threshold) and the size
# from which an allocation gets a mapping of its own: dask's nanny starts workers with
# MALLOC_TRIM_THRESHOLD_=65536, under which each temporary array of a toy above 128 KB
# is a fresh mapping whose pages fault in again (toys took 1.8 times as long).
_TRIM_THRESHOLD = 256 << 20
_MMAP_THRESHOLD = 32 << 20


def run_toys(work, pending, chunk, keep, client=None, retries=3):
    """Runs the toys pending ((j, i) pairs) of the description work, handing the records
    of each finished task to keep: serially in this process when client is None, else on
    the cluster of client ("local", an address or a dask.distributed.Client; see
    Study.run). chunk: toys per task, None for the default."""
    if not pending:
        return
    if client is None:
        _run_serial(work, pending, chunk or MAX_CHUNK, keep)
    else:
        _run_cluster(work, pending, chunk, keep, client, retries)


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
        for get, set_ in _blas_thread_controls():
            self.previous.append((set_, int(get())))
            set_(1)
        return self

    def __exit__(self, *exc):
        if self.restore:
            for set_, n in self.previous:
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
    """Task of a cluster: the records of toys (a list of indices) of model j."""
    worker = _worker()
    if worker is None:
        cache = ToyCache()
        with _OneBlasThread(restore=True):
            return [toy_record(work, cache, j, i) for i in toys]
    cache = worker_cache(worker)
    # A worker process keeps OpenBLAS on one thread and freed memory for reuse once it
    # has run toys (set by its first task).
    if not worker.__dict__.get(_WORKER_BLAS):
        _keep_freed_memory()
        with _OneBlasThread(restore=False):
            worker.__dict__[_WORKER_BLAS] = True
    return [toy_record(work, cache, j, i) for i in toys]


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


def local_cluster(workers=None):
    """A dask LocalCluster of single-threaded worker processes on 127.0.0.1 (default one
    per usable CPU), each with OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = 1 set before it
    starts, without a dashboard and without dask's statistical profiler. The caller
    closes it."""
    import logging

    import dask
    from distributed import LocalCluster
    workers = usable_cpus() if workers is None else check_integer("workers", workers, 1)
    single = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    pre = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}) or {})
    # The statistical profiler (for the dashboard) samples the worker's threads every
    # 10 ms under the GIL; off.
    with dask.config.set({"distributed.nanny.pre-spawn-environ": {**pre, **single},
                          "distributed.worker.profile.enabled": False}):
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            host="127.0.0.1", dashboard_address=None,
                            silence_logs=logging.ERROR, env=single)


def _threads(client):
    try:
        return sum(client.nthreads().values())
    except Exception:  # the scheduler did not answer: keep the last window
        return 0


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


def _run_cluster(work, pending, chunk, keep, client, retries):
    from distributed import Client, as_completed

    cluster = own = None
    try:
        if isinstance(client, str) and client == "local":
            cluster = local_cluster()
            own = client = Client(cluster)
        elif isinstance(client, str):
            own = client = Client(client, timeout="30s")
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

        try:
            fill()
            for done in queue.batches():
                for f, records in done:
                    _, j, toys, address = futures.pop(f.key)
                    busy[address] -= 1
                    if f.status != "finished":
                        e = records[1] if isinstance(records, tuple) else records
                        raise RuntimeError(f"the toys {toys[0]}..{toys[-1]} of model {j} "
                                           f"failed on the cluster after {retries} retries: "
                                           f"{type(e).__name__}: {e}")
                    f.release()
                    keep(records)
                now = time.monotonic()
                if now - window_checked > 2.0:
                    # Workers may join or leave.
                    workers = _worker_threads(client) or workers
                    window_checked = now
                fill()
        except BaseException:
            # Ctrl-C or a failed task: nothing more runs for this study.
            client.cancel([work_future] + [v[0] for v in futures.values()], force=True)
            raise
    finally:
        if own is not None:
            own.close()
        if cluster is not None:
            cluster.close()

