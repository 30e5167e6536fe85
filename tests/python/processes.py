"""Processes that the tests start (schedulers, workers, commands): their descendants, and
ending them by their pids; the sockets they listen on."""

import contextlib
import os
import signal
import socket
import subprocess

import psutil


def descendants(pid):
    try:
        return {p.pid for p in psutil.Process(pid).children(recursive=True)}
    except psutil.NoSuchProcess:
        return set()


def alive(pids):
    out = []
    for pid in pids:
        with contextlib.suppress(psutil.NoSuchProcess):
            if psutil.Process(pid).status() != psutil.STATUS_ZOMBIE:
                out.append(pid)
    return out


def end_pids(pids):
    """SIGKILL (a stopped process included) to every pid still alive."""
    for pid in alive(pids):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def end(process, timeout=10):
    """Ends a process started here and its descendants: SIGTERM, then SIGKILL."""
    family = descendants(process.pid)
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout)
    end_pids(family)


def listening(pid):
    """Addresses (host, port) on which the process pid listens."""
    p = psutil.Process(pid)
    connections = getattr(p, "net_connections", p.connections)(kind="inet")
    return [(c.laddr.ip, c.laddr.port) for c in connections if c.status == psutil.CONN_LISTEN]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
