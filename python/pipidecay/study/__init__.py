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

Where it runs. client=None: serially in this process. client="local": a local cluster
of single-threaded worker processes, one per CPU this process may use (affinity mask and
cgroup quota), each with OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = 1, listening on
127.0.0.1 alone and without an HTTP server. client="tcp://host:port" or a
dask.distributed.Client: an existing scheduler. A run on a cluster stops with
StudyStalled when no task finishes within its stall timeout (300 s), when the local
cluster's worker processes have all ended, or when the scheduler is gone; a cancelled
task stops before its next toy. The study's description is
sent to the cluster once; a task carries a model index and a few toy indices. Each
worker process builds each model once and keeps it for the life of the process in a
dictionary attached to its dask Worker object, keyed by the model's options (state of
the worker; the process that runs the study keeps none between calls).

Store (JSON lines). Line 1: {"format": 1, "package": {"version", "build"}, "study":
{every parameter, functions by their identity}}; then one object
per toy, appended and flushed as results arrive (written to disk with fsync at most a
second apart and at the end): {"model": j, "toy": i, "values": {"aIL": v}, "errors":
{"aIL": e}, "valid": bool, "nll": -ln L (unbinned) or "chi2" and "ndf" (binned),
"seconds": s} over the free parameters, and "error": reason when the toy failed. Running
the same study on the store again skips the toys in it; a store whose header differs
(another parameter, function, build of the package, or an earlier version's header) is
refused, and so is a worker of another build. A last line cut short by a hard kill has
no newline: it is ignored and cut off on resume. A store is a regular file, read line by
line.

Modules, each importing only those above it in this list:
    parameters   the checks of a study's parameters and their JSON (the store's header)
    toy          one toy: its events from its seed, its fit, its record
    runners      where the toys run: serially, on a local cluster, on a scheduler (the
                 cluster's start and watch, the worker's checks); _servers, the
                 loopback scheduler and worker classes, imported only there
    result       StudyResult, PullSummary: the records' statistics, summary and figure
    store        the JSON-lines store: header check, lock, append, resume, read_store
    definition   Study (parameters and run) and run_study
"""

from .definition import MAX_EVENTS, MAX_TOYS, Study, run_study
from .parameters import STORE_FORMAT, band_models, function_identity, package_identity
from .result import PullSummary, StudyResult
from .runners import MAX_CHUNK, STALL_TIMEOUT, StudyStalled, local_cluster, usable_cpus
from .store import StoreMismatch, read_store

__all__ = ["PullSummary", "Study", "StudyResult", "StoreMismatch", "StudyStalled",
           "read_store", "run_study", "usable_cpus", "band_models", "local_cluster",
           "function_identity", "package_identity", "STORE_FORMAT", "MAX_CHUNK",
           "MAX_EVENTS", "MAX_TOYS", "STALL_TIMEOUT"]
