"""python -m qor_runtime: what a bug report needs to say about this install.

Prints the version, the pool's workers and where their number came from,
the instruction set the kernels chose on this machine, and the build (its
compiler and the C library it targets), one fact a line. Starts no pool.
"""

import platform
import sys

import qor_runtime


# Where a worker count came from, as a reader of the report needs it.
SOURCES = {
    "environment": "QOR_NUM_THREADS",
    "affinity": "the CPUs this process may run on",
    "quota": "the CPU quota of this process's cgroup",
}


def numpy_line() -> str:
    try:
        import numpy
    except ImportError:
        return "qor_numpy: unavailable (NumPy is not installed)"
    return f"qor_numpy: with NumPy {numpy.__version__}"


def report() -> str:
    workers = qor_runtime.worker_count()
    build = qor_runtime._build()
    running = "running" if workers.started else "not started yet"
    libc, libc_version = platform.libc_ver()
    lines = [
        f"qor_spectral_core {qor_runtime.__version__}",
        f"workers: {workers.threads} ({workers.source}: {SOURCES[workers.source]}; pool {running})",
        f"instruction set: {build['instruction_set']}",
        f"build: {build['compiler']}, for glibc {build['glibc']} and later",
        f"python: {platform.python_implementation()} {platform.python_version()}"
        f" ({sys.executable})",
        f"system: {platform.system()} {platform.release()} {platform.machine()},"
        f" {libc or 'libc'} {libc_version or 'unknown'}",
        numpy_line(),
    ]
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if argv:
        print(f"python -m qor_runtime takes no arguments (see --help), not {argv[0]!r}",
              file=sys.stderr)
        return 2
    print(report())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
