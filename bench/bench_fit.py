"""One epoch of JITGraph.fast_fit against the same training written in NumPy.

Every case trains on synthetic data with softmax cross-entropy and plain SGD (learning rate
0.01), shuffle off, so both sides see the same batches in the same order, from the same initial
weights. NumPy runs the forward, a hand-written backward and the SGD update per batch.

  mlp-small  MLP 64 -> 128 -> 10 (ReLU) at batch 32, 4096 rows: per-operation overhead dominates.
  mlp-large  MLP 784 -> 256 -> 10 at batches 64 and 1024, 8192 rows: the products dominate.
  cnn        the digits CNN: Conv2d(1 -> 8, 8 x 8 images, 3 x 3, pad 1), ReLU, 2 x 2 max pool,
             Flatten, Dense(128 -> 10) at batch 32, 2048 rows. NumPy: im2col
             (sliding_window_view) and one product per layer.

Before timing, one epoch of each side is run from the same weights and the weights compared, so
a fast but wrong result cannot pass unnoticed. Timings are the best of several repeats.

Run from the repository root:

    PYTHONPATH=build .venv/bin/python bench/bench_fit.py [--engine _engine_wide|_engine_base]
"""

import time

import numpy as np

from bench_support import (LEARNING_RATE, SETTLE_SECONDS, RatioTable, TracedFit, best_ms, check,
                           engine_from_arguments, im2col, mlp, sequential)

f32 = np.float32


def softmax_gradient(logits, targets):
    shifted = logits - logits.max(axis=1, keepdims=True)
    e = np.exp(shifted)
    return (e / e.sum(axis=1, keepdims=True) - targets) / f32(len(logits))


class NumpyMlp:
    def __init__(self, weights):
        self.w1, self.b1, self.w2, self.b2 = (np.array(w, f32) for w in weights)

    def step(self, x, t):
        h = x @ self.w1 + self.b1
        a = np.maximum(h, 0)
        g = softmax_gradient(a @ self.w2 + self.b2, t)
        gw2, gb2 = a.T @ g, g.sum(axis=0)
        gh = (g @ self.w2.T) * (h > 0)
        gw1, gb1 = x.T @ gh, gh.sum(axis=0)
        for p, gp in ((self.w1, gw1), (self.b1, gb1), (self.w2, gw2), (self.b2, gb2)):
            p -= gp * LEARNING_RATE

    def weights(self):
        return self.w1, self.b1, self.w2, self.b2


class NumpyCnn:
    """Conv2d(1 -> C, 8 x 8, 3 x 3, pad 1) -> ReLU -> 2 x 2 max pool -> Flatten -> Dense."""

    def __init__(self, weights, channels):
        self.wc, self.bc, self.wd, self.bd = (np.array(w, f32) for w in weights)
        self.c = channels

    def step(self, x, t):
        n = len(x)
        images = np.pad(x.reshape(n, 1, 8, 8), ((0, 0), (0, 0), (1, 1), (1, 1)))
        cols, _, _ = im2col(images, 3)                           # [N * 64, 9]
        conv = cols @ self.wc.T + self.bc                        # [N * 64, C]
        relu = np.maximum(conv, 0).reshape(n, 8, 8, self.c).transpose(0, 3, 1, 2)
        blocks = relu.reshape(n, self.c, 4, 2, 4, 2).transpose(0, 1, 2, 4, 3, 5).reshape(
            n, self.c, 4, 4, 4)
        first_max = blocks.argmax(axis=-1)                       # ties: the first maximum
        pooled = np.take_along_axis(blocks, first_max[..., None], -1)[..., 0].reshape(n, -1)
        g = softmax_gradient(pooled @ self.wd + self.bd, t)
        gwd, gbd = pooled.T @ g, g.sum(axis=0)
        gpool = (g @ self.wd.T).reshape(n, self.c, 4, 4)
        gblocks = np.zeros_like(blocks)
        np.put_along_axis(gblocks, first_max[..., None], gpool[..., None], -1)
        grelu = gblocks.reshape(n, self.c, 4, 4, 2, 2).transpose(0, 1, 2, 4, 3, 5).reshape(
            n, self.c, 8, 8)
        gconv = grelu.transpose(0, 2, 3, 1).reshape(n * 64, self.c) * (conv > 0)
        gwc, gbc = gconv.T @ cols, gconv.sum(axis=0, keepdims=True)
        for p, gp in ((self.wc, gwc), (self.bc, gbc), (self.wd, gwd), (self.bd, gbd)):
            p -= gp * LEARNING_RATE

    def weights(self):
        return self.wc, self.bc, self.wd, self.bd


def cnn(vq, channels):
    return sequential(vq, [vq.Conv2dLayer(1, channels, 8, 8, 3, 1, 1), vq.ReLULayer(),
                           vq.MaxPool2dLayer(channels, 8, 8, 2, 2, 0), vq.FlattenLayer(),
                           vq.DenseLayer(channels * 16, 10)])


def bench_case(vq, rng, model, numpy_model, rows, features, batch):
    fit = TracedFit(vq, rng, model, rows, features, batch)
    reference = numpy_model([np.array(p.data) for p in model.parameters()])

    def numpy_epoch():
        for start in range(0, rows, batch):
            reference.step(fit.x[start:start + batch], fit.targets[start:start + batch])

    time.sleep(SETTLE_SECONDS)  # the last case's NumPy threads would cut the engine's teams
    fit.epoch()
    numpy_epoch()
    for p, expected in zip(model.parameters(), reference.weights()):
        check("weights after one epoch", p.data, expected)

    engine_ms = best_ms(fit.epoch)
    numpy_ms = best_ms(numpy_epoch)
    return engine_ms, numpy_ms


def main():
    vq = engine_from_arguments(__doc__.splitlines()[0])
    vq.set_seed(0)
    rng = np.random.default_rng(0)

    cases = [
        ("mlp-small", "64-128-10", 32, lambda: mlp(vq, 64, 128), NumpyMlp, 4096, 64),
        ("mlp-large", "784-256-10", 64, lambda: mlp(vq, 784, 256), NumpyMlp, 8192, 784),
        ("mlp-large", "784-256-10", 1024, lambda: mlp(vq, 784, 256), NumpyMlp, 8192, 784),
        ("cnn", "digits 8x8", 32, lambda: cnn(vq, 8), lambda w: NumpyCnn(w, 8), 2048, 64),
    ]
    table = RatioTable((("case", 10), ("model", 11), ("batch", 6)), unit="ms/epoch")
    for name, shape, batch, make_model, numpy_model, rows, features in cases:
        table.row((name, shape, batch),
                  bench_case(vq, rng, make_model(), numpy_model, rows, features, batch))


if __name__ == "__main__":
    main()
