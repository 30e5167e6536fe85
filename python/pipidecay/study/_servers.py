"""The dask scheduler and worker of a local cluster: no HTTP server unless a dashboard is
asked for, and workers that leave Ctrl-C to the process that runs the study. Imported only
where a cluster starts (it imports distributed)."""

import signal
import threading

from distributed import Scheduler, Worker


class _HttpOnRequest:
    """dask starts an HTTP server (/health, /json/identity.json, the worker lists) on
    every interface even without a dashboard: here only when an address is given."""

    def start_http_server(self, routes, dashboard_address, default_port=0,
                          ssl_options=None):
        if dashboard_address:
            super().start_http_server(routes, dashboard_address, default_port=default_port,
                                      ssl_options=ssl_options)


class LoopbackScheduler(_HttpOnRequest, Scheduler):
    """A Scheduler with an HTTP server only for a dashboard asked for."""


class LoopbackWorker(_HttpOnRequest, Worker):
    """A Worker without an HTTP server that ignores SIGINT: a terminal's Ctrl-C reaches
    every process of its group, and the process that runs the study answers it by
    cancelling the tasks and closing the cluster (a worker's KeyboardInterrupt would only
    print its traceback)."""

    def __init__(self, *args, **kwargs):
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        super().__init__(*args, **kwargs)
