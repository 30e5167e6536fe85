"""Toy studies: pseudo-experiments generated from a truth and fitted, kept in a store on disk.

The toys run serially or on a dask.distributed cluster; every result goes to the store as
it arrives.

    from pipidecay import study
    s = study.Study({"imax": 2, "lmax": 1}, truth={"a11": 0.55, "a20": -0.3},
                    events=20000, toys=1000, seed=1)
    result = s.run(client="local", store="toys.jsonl")    # or run_study(...)
    print(result.summary())
    result.figure().savefig("pulls.png")

Reproducibility. Toy i of model j draws its events from
numpy.random.SeedSequence(entropy=seed, spawn_key=(j, i)) and nothing else (with a
common generator model k: spawn_key=(k, i), the same events for every model), the fit
starts at the truth, and every model of a study is evaluated on one thread, so a toy's
record is the same bit for bit whether it ran serially, on any number of workers, in any
order or after a retry.

Where it runs. client=None: serially in this process. client="local": a LocalCluster
of single-threaded worker processes, one per CPU this process may use (affinity mask and
cgroup quota), each with OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = 1. client="tcp://host:
port" or a dask.distributed.Client: an existing scheduler. The study's description is
sent to the cluster once; a task carries a model index and a few toy indices. Each
worker process builds each model once and keeps it for the life of the process in a
dictionary attached to its dask Worker object, keyed by the model's options (state of
the worker; the process that runs the study keeps none between calls).

Store (JSON lines). Line 1: {"format": 1, "study": {every parameter}}; then one object
per toy, appended and flushed as results arrive (written to disk with fsync at most a
second apart and at the end): {"model": j, "toy": i, "values": {"aIL": v}, "errors":
{"aIL": e}, "valid": bool, "nll": -ln L (unbinned) or "chi2" and "ndf" (binned),
"seconds": s} over the free parameters, and "error": reason when the toy failed. Running
the same study on the store again skips the toys in it; a store whose header differs is
refused. A last line cut short by a hard kill has no newline: it is ignored and cut off
on resume.

Modules, each importing only those above it in this list:
    parameters   the checks of a study's parameters and their JSON (the store's header)
    toy          one toy: its events from its seed, its fit, its record
    runners      where the toys run: serially, on a local cluster, on a scheduler
    result       StudyResult, PullSummary: the records' statistics, summary and figure
    store        the JSON-lines store: header check, lock, append, resume, read_store
    definition   Study (parameters and run) and run_study
"""

from .definition import Study, run_study
from .parameters import STORE_FORMAT, band_models
from .result import PullSummary, StudyResult
from .runners import MAX_CHUNK, local_cluster, usable_cpus
from .store import StoreMismatch, read_store

__all__ = ["PullSummary", "Study", "StudyResult", "StoreMismatch", "read_store",
           "run_study", "usable_cpus", "band_models", "local_cluster", "STORE_FORMAT",
           "MAX_CHUNK"]
