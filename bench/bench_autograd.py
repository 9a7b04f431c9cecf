"""Autograd throughput of the engine against the same computation written in NumPy.

Two workloads, each timed as one recorded forward plus backward per iteration:

  chain   y = ((a * b + a) / (b + 2.0)).relu() (and the same chain ending in .exp()),
          s = y.sum(), s.backward(); at 10^3, 10^5 and 10^6 elements. NumPy runs the same
          forward and a hand-written backward producing the gradients of a and b.
  matmul  (a @ b).sum().backward() for square float32 matrices of 64, 256 and 1024.
          NumPy runs a @ b and the two backward products g @ b.T and a.T @ g.

The engine side records on one tape created up front; backward resets it, so every
iteration after the first reuses the tape's pool. Each timing is the best of several
repeats after warm-up. Before timing, one iteration of each case is checked against
NumPy, so a fast but wrong result cannot pass unnoticed.

Run from the repository root:

    PYTHONPATH=build .venv/bin/python bench/bench_autograd.py [--engine _engine_wide|_engine_base]

OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE may be set on this machine; they can push NumPy's
BLAS onto a slower kernel and make the matmul ratios look better than they are. OpenBLAS
reads them when it loads, so for a fair matmul comparison unset both in the command itself:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build .venv/bin/python bench/bench_autograd.py
"""

import argparse
import gc
import importlib
import os
import sys
import time

import numpy as np

CHAIN_SIZES = (10**3, 10**5, 10**6)
MATMUL_SIZES = (64, 256, 1024)

# Each repeat runs enough iterations to last about this long, so that small sizes are not
# dominated by timer resolution and large ones keep the whole script well under a minute.
REPEAT_SECONDS = 0.05
REPEATS = 7
WARMUP_SECONDS = 0.02
# After a call, NumPy's BLAS threads spin for a while (OpenMP's too, after a region) before they
# sleep; timed before then, one side would run against the other's spinning threads.
SETTLE_SECONDS = 0.3


def best_ms(step):
    """Best per-iteration time of `step` in milliseconds over REPEATS repeats."""
    time.sleep(SETTLE_SECONDS)
    start = time.perf_counter()
    step()  # first call: pool growth, lazy allocations, BLAS thread start-up
    single = max(time.perf_counter() - start, 1e-7)
    warmup_end = time.perf_counter() + WARMUP_SECONDS
    while time.perf_counter() < warmup_end:
        step()
    number = max(1, int(REPEAT_SECONDS / single))
    best = float("inf")
    gc_was_enabled = gc.isenabled()
    gc.disable()  # a collection in the middle of a repeat is noise, not engine cost
    try:
        for _ in range(REPEATS):
            start = time.perf_counter()
            for _ in range(number):
                step()
            best = min(best, (time.perf_counter() - start) / number)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best * 1e3


def check(name, engine_values, numpy_values, rtol=1e-3, atol=1e-4):
    if not np.allclose(engine_values, numpy_values, rtol=rtol, atol=atol):
        worst = np.max(np.abs(np.asarray(engine_values) - np.asarray(numpy_values)))
        sys.exit(f"{name}: engine result differs from NumPy (max abs difference {worst:g})")


def leaf(vq, values):
    t = vq.Tensor(values)
    t.requires_grad = True
    return t


def zero_grads(*tensors):
    for t in tensors:
        t.grad[...] = 0.0


# --- element-wise chain -------------------------------------------------------------------

def engine_chain(vq, a, b, final):
    u = (a * b + a) / (b + 2.0)
    s = (u.relu() if final == "relu" else u.exp()).sum()
    s.backward()
    return s


def numpy_chain(a, b, final):
    # Forward, keeping what the backward needs.
    t = a * b + a
    d = b + 2.0
    u = t / d
    y = np.maximum(u, 0.0) if final == "relu" else np.exp(u)
    s = y.sum()
    # Backward, op by op from the ones seeded on the sum.
    gy = np.ones_like(y)
    gu = gy * (u > 0.0) if final == "relu" else gy * y
    gt = gu / d
    gd = -gu * t / (d * d)
    ga = gt * b + gt
    gb = gt * a + gd
    return s, ga, gb


def bench_chain(vq, tape, final, size, rng):
    a_np = rng.uniform(-1.0, 1.0, size).astype(np.float32)  # both sides of the relu kink
    b_np = rng.uniform(0.5, 1.5, size).astype(np.float32)  # keeps b + 2 well away from zero
    a, b = leaf(vq, a_np), leaf(vq, b_np)

    with tape:
        zero_grads(a, b)
        s = engine_chain(vq, a, b, final)
        s_np, ga_np, gb_np = numpy_chain(a_np, b_np, final)
        name = f"chain-{final} {size}"
        check(name + " forward", float(np.asarray(s.data).sum()), s_np, rtol=1e-3, atol=1e-2)
        check(name + " grad a", a.grad, ga_np)
        check(name + " grad b", b.grad, gb_np)

        engine_ms = best_ms(lambda: engine_chain(vq, a, b, final))
    numpy_ms = best_ms(lambda: numpy_chain(a_np, b_np, final))
    return engine_ms, numpy_ms


# --- matrix product -----------------------------------------------------------------------

def engine_matmul(a, b):
    s = (a @ b).sum()
    s.backward()
    return s


def numpy_matmul(a, b):
    c = a @ b
    s = c.sum()
    g = np.ones_like(c)
    return s, g @ b.T, a.T @ g


def bench_matmul(vq, tape, n, rng):
    scale = 1.0 / np.sqrt(n)  # keeps entries of the product near unit size at every n
    a_np = (rng.standard_normal((n, n)) * scale).astype(np.float32)
    b_np = (rng.standard_normal((n, n)) * scale).astype(np.float32)
    a, b = leaf(vq, a_np), leaf(vq, b_np)

    with tape:
        zero_grads(a, b)
        s = engine_matmul(a, b)
        s_np, ga_np, gb_np = numpy_matmul(a_np, b_np)
        name = f"matmul {n}"
        check(name + " forward", float(np.asarray(s.data).sum()), s_np, rtol=1e-3, atol=1e-2)
        check(name + " grad a", a.grad, ga_np, atol=1e-3)
        check(name + " grad b", b.grad, gb_np, atol=1e-3)

        engine_ms = best_ms(lambda: engine_matmul(a, b))
    numpy_ms = best_ms(lambda: numpy_matmul(a_np, b_np))
    return engine_ms, numpy_ms


# --- report -------------------------------------------------------------------------------

def describe_blas():
    """One line per BLAS NumPy uses, as much as can be told from inside this process."""
    try:
        import threadpoolctl
    except ImportError:
        threadpoolctl = None
    if threadpoolctl is not None:
        lines = []
        for info in threadpoolctl.threadpool_info():
            if info.get("user_api") == "blas":
                lines.append(
                    f"{info.get('internal_api')} {info.get('version')}, "
                    f"kernel {info.get('architecture')}, {info.get('num_threads')} threads"
                )
        if lines:
            return lines
    try:
        blas = np.show_config(mode="dicts")["Build Dependencies"]["blas"]
    except Exception:  # the layout of show_config is not a stable interface
        return []
    line = f"{blas.get('name')} {blas.get('version')}"
    if blas.get("openblas configuration"):
        line += f" ({blas['openblas configuration']})"
    return [line]


def print_environment(engine_name):
    print(f"engine: {engine_name}    numpy {np.__version__}    cpus: {os.cpu_count()}")
    for line in describe_blas():
        print(f"numpy BLAS: {line}")
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if var in os.environ:
            print(f"{var}={os.environ[var]}")
    if "OPENBLAS_CORETYPE" in os.environ or "OPENBLAS_L2_SIZE" in os.environ:
        print("note: OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set and may slow NumPy's matmul")
    print()


def engine_from_arguments(description):
    """The engine module named by --engine, after printing the environment."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--engine", default="_engine_wide", choices=("_engine_wide", "_engine_base"))
    name = parser.parse_args().engine
    print_environment(name)
    return importlib.import_module(name)


class RatioTable:
    """Rows of engine and NumPy times with their ratio, printed as they come."""

    def __enter__(self):
        header = f"{'case':<12} {'size':>9} {'engine ms':>11} {'numpy ms':>10} {'ratio':>7}"
        print(header)
        print("-" * len(header))
        return self

    def row(self, case, size, engine_ms, numpy_ms):
        print(f"{case:<12} {size:>9} {engine_ms:>11.4f} {numpy_ms:>10.4f} {engine_ms / numpy_ms:>7.2f}",
              flush=True)

    def __exit__(self, *exc):
        print("\nratio = engine ms / numpy ms (below 1: the engine is faster)")


def main():
    vq = engine_from_arguments(__doc__.splitlines()[0])
    vq.set_seed(0)
    rng = np.random.default_rng(0)
    tape = vq.Tape()  # one tape for the whole run: backward resets it, its pool is reused

    with RatioTable() as table:
        for final in ("relu", "exp"):
            for size in CHAIN_SIZES:
                table.row(f"chain-{final}", size, *bench_chain(vq, tape, final, size, rng))
        for n in MATMUL_SIZES:
            table.row("matmul", f"{n}x{n}", *bench_matmul(vq, tape, n, rng))


if __name__ == "__main__":
    main()
