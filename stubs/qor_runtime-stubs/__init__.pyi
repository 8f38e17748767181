# Type information for qor_runtime, the home of FaultException: the class of
# the internal failures of qor_spectral_core. It derives from BaseException,
# not Exception, and carries one argument, the failure's message. Also the
# package version and the worker count of the process-wide pool, a named
# tuple of the interpreter's struct-sequence kind (as os.stat_result is).

from typing import Final, Literal, final

from _typeshed import structseq

__all__ = ["FaultException", "WorkerCount", "worker_count"]

__version__: str

class FaultException(BaseException):
    """Raised when native code called from Python fails an internal check.

    Like SystemExit, it derives from BaseException rather than Exception, so
    that it is not swallowed by 'except Exception' and typically propagates
    all the way up and ends the interpreter."""

    def __init__(self, message: str, /) -> None: ...

@final
class WorkerCount(structseq[int | str | bool], tuple[int, str, bool]):
    """How many workers the pool has or will have, and why: worker_count's result.

    A named tuple of three fields: threads (the number of worker threads),
    source ("environment", "affinity" or "quota") and started (whether the pool
    runs).

    Examples
    --------
    >>> import qor_runtime
    >>> threads, source, started = qor_runtime.worker_count()
    >>> threads == qor_runtime.worker_count().threads
    True
    """

    __match_args__: Final = ("threads", "source", "started")
    @property
    def threads(self) -> int: ...
    @property
    def source(self) -> Literal["environment", "affinity", "quota"]: ...
    @property
    def started(self) -> bool: ...

def worker_count() -> WorkerCount:
    """How many workers the process-wide pool has, or would start now.

    Asking starts no pool and no thread. Until the first batch call starts the
    pool, the answer is what it would start as the environment stands now;
    from then on, the pool's count, fixed for the life of the process.

    Returns
    -------
    WorkerCount
        ``(threads, source, started)``: the number of worker threads; where it
        came from, ``"environment"`` (``QOR_NUM_THREADS`` set to a positive
        integer), ``"affinity"`` (the CPUs the process may run on) or
        ``"quota"`` (the CPU quota of its cgroup, where that allows fewer);
        and whether the pool runs already.

    Examples
    --------
    >>> import qor_runtime
    >>> workers = qor_runtime.worker_count()
    >>> workers.threads >= 1
    True
    >>> workers.source in ("environment", "affinity", "quota")
    True
    """
