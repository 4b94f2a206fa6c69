"""Runs a test body in several worker processes, one host device each.

    from tests.multiprocess import run_workers

    def exchange(ctx, n):                    # module level, so workers import it
        blob = bytes([ctx.rank]) * n
        blobs = ctx.all_gather(blob)         # every rank's object, by rank
        return blobs[(ctx.rank + 1) % ctx.world_size]

    def test_exchange():
        values = run_workers(exchange, 3, args=(4,), timeout=60)
        assert values[0] == bytes([1]) * 4

Each worker is a fresh `/usr/bin/python3` (the host platform layer keeps its
state per process, as a HIP runtime does), started with this process's
`sys.path` and environment (plus `env`), that imports the body by its module
and name and calls `body(ctx, *args, **kwargs)`. `ctx` holds `rank`,
`world_size` and the collectives `all_gather(obj)`, `broadcast(obj, src)` and
`barrier()`; objects travel pickled over a pipe to this process, which relays
them. Every collective is entered by every rank in the same order.

`run_workers` returns the bodies' return values by rank, and raises
`WorkerFailure` (an AssertionError, so pytest shows it as a failed test) when
any worker raises, dies, or runs past `timeout` seconds; its message holds
every failed worker's traceback or exit status with its stderr, and a hung
worker's Python stacks (dumped just before it is killed). On a failure the
other workers are stopped. `launch` runs the same way but never raises for a
worker: it returns one `WorkerResult` per rank (value, error, stdout, stderr,
exit status, pid), for tests that expect a worker to fail.

Each worker's stdout and stderr are files, so the C++ layer's printed lines
are in `WorkerResult.stdout`; inside a worker, `capture_output()` takes what
a block of code writes to fd 1 and 2.
"""

import contextlib
import faulthandler
import os
import pickle
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
from multiprocessing.connection import Connection, wait

__all__ = [
    "WorkerContext",
    "WorkerFailure",
    "WorkerResult",
    "capture_output",
    "launch",
    "run_workers",
]

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
DEFAULT_TIMEOUT = 120.0
# Time a hung worker gets to dump its Python stacks before it is killed.
_DUMP_GRACE = 2.0


class WorkerFailure(AssertionError):
    """One or more workers failed; `results` holds every worker's WorkerResult."""

    def __init__(self, message, results):
        super().__init__(message)
        self.results = results


class WorkerResult:
    """What one worker left behind."""

    def __init__(self, rank):
        self.rank = rank
        self.pid = None
        self.value = None  # the body's return value
        self.error = None  # the body's traceback text, if it raised
        self.timed_out = False
        self.returncode = None  # exit status (negative: killed by that signal)
        self.stdout = ""
        self.stderr = ""

    @property
    def ok(self):
        return self.error is None and not self.timed_out and self.returncode == 0

    def describe(self):
        if self.timed_out:
            head = f"rank {self.rank}: timed out (stacks dumped before it was killed are in its stderr)"
        elif self.error is not None:
            head = f"rank {self.rank}: raised\n{self.error.rstrip()}"
        elif self.returncode is not None and self.returncode < 0:
            try:
                name = signal.Signals(-self.returncode).name
            except ValueError:
                name = str(-self.returncode)
            head = f"rank {self.rank}: died of signal {name}"
        else:
            head = f"rank {self.rank}: exited with status {self.returncode} without a result"
        parts = [head]
        if self.stderr.strip():
            parts.append(f"--- rank {self.rank} stderr ---\n{self.stderr.rstrip()}")
        if self.stdout.strip():
            parts.append(f"--- rank {self.rank} stdout ---\n{self.stdout.rstrip()}")
        return "\n".join(parts)

    def __repr__(self):
        return f"WorkerResult(rank={self.rank}, ok={self.ok}, value={self.value!r})"


def run_workers(body, world_size, args=(), kwargs=None, timeout=DEFAULT_TIMEOUT, env=None):
    """Runs body(ctx, *args, **kwargs) on ranks 0..world_size-1; returns the
    values by rank, or raises WorkerFailure."""
    results = launch(body, world_size, args, kwargs, timeout, env)
    failed = [r for r in results if not r.ok]
    if failed:
        text = "\n\n".join(r.describe() for r in failed)
        raise WorkerFailure(f"{len(failed)} of {world_size} workers failed running {body.__qualname__}:\n{text}", results)
    return [r.value for r in results]


def launch(body, world_size, args=(), kwargs=None, timeout=DEFAULT_TIMEOUT, env=None):
    """Runs body on every rank and returns the WorkerResults, failed or not."""
    if world_size < 1:
        raise ValueError("world_size must be at least 1")
    payload = pickle.dumps((body, tuple(args), dict(kwargs or {})))
    worker_env = dict(os.environ)
    worker_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    worker_env["PYTHONFAULTHANDLER"] = "1"
    # Occupancy from wave slots and shared memory, as in the test process
    # (tests/conftest.py), whether or not the device build has measured the
    # kernels' registers.
    worker_env["HIPHOST_KERNEL_RESOURCES"] = ""
    if env:
        worker_env.update({k: str(v) for k, v in env.items()})
    with tempfile.TemporaryDirectory(prefix="workers-") as tmp:
        return _Group(world_size, payload, worker_env, tmp, timeout).run()


class _Group:
    def __init__(self, world_size, payload, env, tmp, timeout):
        self.n = world_size
        self.results = [WorkerResult(r) for r in range(world_size)]
        self.deadline = time.monotonic() + timeout
        self.procs, self.conns, self.files = [], [], []
        try:
            for rank in range(world_size):
                parent_end, child_end = socket.socketpair()
                out = open(os.path.join(tmp, f"{rank}.out"), "w+b")
                err = open(os.path.join(tmp, f"{rank}.err"), "w+b")
                self.files.append((out, err))
                code = f"from tests.multiprocess import _worker_main; _worker_main({child_end.fileno()}, {rank}, {world_size})"
                proc = subprocess.Popen(
                    [PYTHON, "-c", code],
                    stdin=subprocess.DEVNULL,
                    stdout=out,
                    stderr=err,
                    env=env,
                    pass_fds=(child_end.fileno(),),
                    start_new_session=True,
                )
                child_end.close()
                conn = Connection(parent_end.detach())
                conn.send_bytes(payload)
                self.procs.append(proc)
                self.conns.append(conn)
                _spawned_pids.add(proc.pid)
        except BaseException:
            self._stop_all()
            raise

    def run(self):
        try:
            self._relay()
        finally:
            self._stop_all()
            for result, proc, (out, err) in zip(self.results, self.procs, self.files):
                result.returncode = proc.returncode
                result.pid = proc.pid
                for f, attr in ((out, "stdout"), (err, "stderr")):
                    f.seek(0)
                    setattr(result, attr, f.read().decode(errors="replace"))
                    f.close()
            for conn in self.conns:
                conn.close()
        return self.results

    def _relay(self):
        open_conns = {conn: rank for rank, conn in enumerate(self.conns)}
        finished = set()  # ranks that returned, raised or died
        self.reported = set()  # ranks that returned or raised
        pending = {}  # collective sequence number -> {rank: (kind, obj)}
        entered = [0] * self.n
        while open_conns:
            remaining = self.deadline - time.monotonic()
            if remaining <= 0:
                self._time_out([r for r in open_conns.values() if r not in self.reported])
                return
            for conn in wait(list(open_conns), timeout=min(remaining, 1.0)):
                if conn not in open_conns:
                    continue  # stopped by a failure of another worker
                rank = open_conns[conn]
                try:
                    message = pickle.loads(conn.recv_bytes())
                except (EOFError, OSError):
                    del open_conns[conn]
                    if rank not in finished:  # died without reporting
                        finished.add(rank)
                        self._fail_fast(open_conns)
                    continue
                kind = message[0]
                if kind == "done":
                    self.results[rank].value = message[1]
                    finished.add(rank)
                    self.reported.add(rank)
                elif kind == "error":
                    self.results[rank].error = message[1]
                    finished.add(rank)
                    self.reported.add(rank)
                    self._fail_fast(open_conns, spare=rank)
                else:  # a collective
                    seq = entered[rank]
                    entered[rank] += 1
                    pending.setdefault(seq, {})[rank] = message
                    self._complete(seq, pending)
                # A collective that a returned rank never entered cannot complete.
                for seq, contributions in list(pending.items()):
                    missing = [r for r in range(self.n) if r not in contributions]
                    if missing and all(r in finished for r in missing):
                        for r in contributions:
                            self._reply(r, ("abort", f"collective #{seq} was not entered by rank(s) {missing}, which returned"))
                        del pending[seq]

    def _complete(self, seq, pending):
        contributions = pending[seq]
        if len(contributions) < self.n:
            return
        del pending[seq]
        kinds = {m[0] for m in contributions.values()}
        if len(kinds) != 1:
            reply = ("abort", f"collective #{seq} entered as different operations: "
                     + ", ".join(f"rank {r}: {m[0]}" for r, m in sorted(contributions.items())))
            for r in contributions:
                self._reply(r, reply)
            return
        kind = kinds.pop()
        if kind == "all_gather":
            reply = ("ok", [contributions[r][1] for r in range(self.n)])
        elif kind == "broadcast":
            sources = {m[2] for m in contributions.values()}
            if len(sources) != 1:
                reply = ("abort", f"broadcast #{seq} with different sources {sorted(sources)}")
            else:
                reply = ("ok", contributions[sources.pop()][1])
        else:
            reply = ("abort", f"unknown collective {kind!r}")
        for r in contributions:
            self._reply(r, reply)

    def _reply(self, rank, message):
        try:
            self.conns[rank].send_bytes(pickle.dumps(message))
        except OSError:
            pass  # the worker is gone; its own result says why

    def _fail_fast(self, open_conns, spare=None):
        """One worker failed: stop the others instead of letting them wait for
        it (the failed one, spare, ends by itself)."""
        for conn, rank in list(open_conns.items()):
            if rank != spare and rank not in self.reported and self.procs[rank].poll() is None:
                self._kill(rank)
            del open_conns[conn]

    def _time_out(self, ranks):
        for rank in ranks:
            if self.procs[rank].poll() is None:
                self.results[rank].timed_out = True
                try:
                    os.kill(self.procs[rank].pid, signal.SIGUSR1)  # faulthandler: dump stacks
                except ProcessLookupError:
                    pass
        end = time.monotonic() + _DUMP_GRACE
        for rank in ranks:
            try:
                self.procs[rank].wait(timeout=max(0.0, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
            self._kill(rank)

    def _kill(self, rank):
        proc = self.procs[rank]
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait()

    def _stop_all(self):
        for rank in range(len(self.procs)):
            proc = self.procs[rank]
            if proc.poll() is None:
                try:
                    proc.wait(timeout=max(0.1, min(5.0, self.deadline - time.monotonic())))
                except subprocess.TimeoutExpired:
                    self._kill(rank)
        for conn in self.conns:
            conn.close()
        _sweep_shared_segments([p.pid for p in self.procs])


SHARED_SEGMENT_DIR = "/dev/shm"
SHARED_SEGMENT_PREFIX = "hiphost-"
# Every worker this process started, for the sweep after a test.
_spawned_pids = set()


def _sweep_shared_segments(pids=None):
    """Removes the shared device-memory segments (/dev/shm/hiphost-<pid>-...)
    left by processes that ended without freeing them (killed, crashed): those
    of the given pids once they have ended, or, with pids None, of every pid
    that no longer runs (only where every user of /dev/shm shares this pid
    namespace)."""
    try:
        names = os.listdir(SHARED_SEGMENT_DIR)
    except OSError:
        return
    for name in names:
        if not name.startswith(SHARED_SEGMENT_PREFIX):
            continue
        try:
            pid = int(name[len(SHARED_SEGMENT_PREFIX):].split("-", 1)[0])
        except ValueError:
            continue
        if pids is not None and pid not in pids:
            continue
        try:
            os.kill(pid, 0)
            continue  # still running
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        with contextlib.suppress(OSError):
            os.unlink(os.path.join(SHARED_SEGMENT_DIR, name))


class WorkerContext:
    """A worker's rank, the world size, and the collectives between workers."""

    def __init__(self, conn, rank, world_size):
        self._conn = conn
        self.rank = rank
        self.world_size = world_size

    def _collective(self, message):
        self._conn.send_bytes(pickle.dumps(message))
        status, value = pickle.loads(self._conn.recv_bytes())
        if status != "ok":
            raise RuntimeError(f"rank {self.rank}: {value}")
        return value

    def all_gather(self, obj):
        """Every rank's obj (any picklable object, e.g. bytes), as a list by rank."""
        return self._collective(("all_gather", obj))

    def broadcast(self, obj, src=0):
        """Rank src's obj, on every rank."""
        return self._collective(("broadcast", obj if self.rank == src else None, src))

    def barrier(self):
        self.all_gather(None)


@contextlib.contextmanager
def capture_output():
    """Captures what the block writes to fd 1 and 2, C++ included:

        with capture_output() as out:
            ...
        assert "line" in out.stdout
    """
    captured = CapturedOutput()
    _flush_all()
    saved = [os.dup(1), os.dup(2)]
    files = [tempfile.TemporaryFile(), tempfile.TemporaryFile()]
    try:
        os.dup2(files[0].fileno(), 1)
        os.dup2(files[1].fileno(), 2)
        yield captured
    finally:
        _flush_all()
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved:
            os.close(fd)
        for f, attr in zip(files, ("stdout", "stderr")):
            f.seek(0)
            setattr(captured, attr, f.read().decode(errors="replace"))
            f.close()


class CapturedOutput:
    stdout = ""
    stderr = ""


def _flush_all():
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except OSError:
        pass


def _worker_main(fd, rank, world_size):
    # A worker that aborts (a test may expect it to) leaves no core file.
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    faulthandler.enable()
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    conn = Connection(fd)
    try:
        body, args, kwargs = pickle.loads(conn.recv_bytes())
        value = body(WorkerContext(conn, rank, world_size), *args, **kwargs)
        message = ("done", value)
    except BaseException:
        message = ("error", traceback.format_exc())
    _flush_all()
    try:
        data = pickle.dumps(message)
    except Exception:
        data = pickle.dumps(("error", "the return value cannot be pickled:\n" + traceback.format_exc()))
    conn.send_bytes(data)
    conn.close()
    _flush_all()
    sys.exit(0 if message[0] == "done" else 1)
