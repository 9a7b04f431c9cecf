"""Training-step throughput of the engine against the same computation written in NumPy.

Two workloads:

  adam     one Adam step over a parameter of 10^6 elements (the moments and the update of a
           bias-corrected step). NumPy runs the same float32 update on arrays.
  softmax  softmax cross-entropy forward plus backward (value and gradient of the logits) for
           a batch of 1024 rows of 10 classes. NumPy runs the same value and gradient.

Before timing, one run of each case is checked against NumPy, so a fast but wrong result cannot
pass unnoticed. Timings are the best of several repeats after warm-up (bench_support.py).

Run from the repository root:

    PYTHONPATH=build .venv/bin/python bench/bench_training.py [--engine _engine_wide|_engine_base]
"""

import numpy as np

from bench_support import RatioTable, best_ms, check, engine_from_arguments

f32 = np.float32
ADAM_SIZE = 10**6
SOFTMAX_SHAPE = (1024, 10)
BETA1, BETA2, EPS, LR = f32(0.9), f32(0.999), f32(1e-8), f32(1e-3)


class NumpyAdam:
    def __init__(self, size):
        self.t, self.m, self.v = 0, np.zeros(size, f32), np.zeros(size, f32)

    def step(self, p, g):
        self.t += 1
        c1 = f32(1) - BETA1 ** self.t
        c2 = f32(1) - BETA2 ** self.t
        self.m = (f32(1) - BETA1) * g + BETA1 * self.m
        self.v = (g * g) * (f32(1) - BETA2) + BETA2 * self.v
        p -= ((self.m / c1) * LR) / (np.sqrt(self.v / c2) + EPS)


def bench_adam(vq, rng):
    start = rng.standard_normal(ADAM_SIZE).astype(f32)
    g = rng.standard_normal(ADAM_SIZE).astype(f32)
    p = vq.Tensor(start)
    p.requires_grad = True
    optimizer = vq.Adam(float(LR))
    optimizer.set_parameters([p])
    optimizer.zero_grad()
    p.grad[...] = g
    p_np, adam_np = start.copy(), NumpyAdam(ADAM_SIZE)

    optimizer.step()
    adam_np.step(p_np, g)
    check("adam step", p.data, p_np, rtol=1e-6, atol=1e-7)

    engine_ms = best_ms(optimizer.step)
    numpy_ms = best_ms(lambda: adam_np.step(p_np, g))
    return engine_ms, numpy_ms


def engine_softmax(loss, logits, targets):
    value = loss.forward(logits, targets)
    loss.backward()
    return value


def numpy_softmax(x, t):
    shifted = x - x.max(axis=1, keepdims=True)
    e = np.exp(shifted)
    s = e.sum(axis=1, keepdims=True)
    rows = x.shape[0]
    value = -((shifted - np.log(s)) * t).sum() / rows
    return value, (e / s - t) / rows


def bench_softmax(vq, rng):
    x_np = (rng.standard_normal(SOFTMAX_SHAPE) * 3).astype(f32)
    t_np = np.eye(SOFTMAX_SHAPE[1], dtype=f32)[rng.integers(0, SOFTMAX_SHAPE[1], SOFTMAX_SHAPE[0])]
    logits, targets = vq.Tensor(x_np), vq.Tensor(t_np)
    logits.requires_grad = True
    loss = vq.SoftmaxCrossEntropyLoss()

    logits.grad[...] = 0.0
    value = engine_softmax(loss, logits, targets)
    value_np, grad_np = numpy_softmax(x_np, t_np)
    check("softmax value", value, value_np, rtol=1e-5)
    check("softmax grad", logits.grad, grad_np, rtol=1e-4, atol=1e-7)

    engine_ms = best_ms(lambda: engine_softmax(loss, logits, targets))
    numpy_ms = best_ms(lambda: numpy_softmax(x_np, t_np))
    return engine_ms, numpy_ms


def main():
    vq = engine_from_arguments(__doc__.splitlines()[0])
    rng = np.random.default_rng(0)
    table = RatioTable()
    table.row(("adam", ADAM_SIZE), bench_adam(vq, rng))
    table.row(("softmax-ce", "x".join(map(str, SOFTMAX_SHAPE))), bench_softmax(vq, rng))


if __name__ == "__main__":
    main()
