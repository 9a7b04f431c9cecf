"""Autograd throughput of the engine against the same computation written in NumPy.

Three workloads, the first two timed as one recorded forward plus backward per iteration:

  chain   y = ((a * b + a) / (b + 2.0)).relu() (and the same chain ending in .exp()),
          s = y.sum(), s.backward(); at 10^3, 10^5 and 10^6 elements. NumPy runs the same
          forward and a hand-written backward producing the gradients of a and b.
  matmul  (a @ b).sum().backward() for square float32 matrices of 64, 256 and 1024.
          NumPy runs a @ b and the two backward products g @ b.T and a.T @ g.
  exp/log x.exp() and x.log() unrecorded, against np.exp and np.log on float32, at 10^3,
          10^5 and 10^6 elements whose results are normal floats: exp over [-80, 80], log
          over [1e-30, 1e30] evenly in the exponent.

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

import numpy as np

from bench_support import RatioTable, best_ms, check, engine_from_arguments, leaf, zero_grads

CHAIN_SIZES = (10**3, 10**5, 10**6)
MATMUL_SIZES = (64, 256, 1024)
UNARY_SIZES = (10**3, 10**5, 10**6)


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


# --- exponential and logarithm --------------------------------------------------------------

def unary_inputs(name, size, rng):
    if name == "exp":
        return rng.uniform(-80.0, 80.0, size).astype(np.float32)
    return (10.0 ** rng.uniform(-30.0, 30.0, size)).astype(np.float32)


def bench_unary(vq, name, size, rng):
    x_np = unary_inputs(name, size, rng)
    x = vq.Tensor(x_np)  # requires no gradient: the direct path, an owned result per call
    numpy_fn = np.exp if name == "exp" else np.log
    engine_fn = x.exp if name == "exp" else x.log
    check(f"{name} {size}", engine_fn().data, numpy_fn(x_np), rtol=1e-5, atol=0.0)
    return best_ms(engine_fn), best_ms(lambda: numpy_fn(x_np))


def main():
    vq = engine_from_arguments(__doc__.splitlines()[0])
    vq.set_seed(0)
    rng = np.random.default_rng(0)
    tape = vq.Tape()  # one tape for the whole run: backward resets it, its pool is reused

    table = RatioTable()
    for final in ("relu", "exp"):
        for size in CHAIN_SIZES:
            table.row((f"chain-{final}", size), bench_chain(vq, tape, final, size, rng))
    for n in MATMUL_SIZES:
        table.row(("matmul", f"{n}x{n}"), bench_matmul(vq, tape, n, rng))
    for name in ("exp", "log"):
        for size in UNARY_SIZES:
            table.row((name, size), bench_unary(vq, name, size, rng))


if __name__ == "__main__":
    main()
