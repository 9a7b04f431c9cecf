"""Layer throughput of the engine against the same computation written in NumPy.

Three workloads, each timed as one recorded forward plus backward per iteration (the backward
seeded with ones, the gradient of the output's sum):

  dense    DenseLayer(64, 128) at batch 32. NumPy: x @ w + b, then g @ w.T, x.T @ g, g.sum(0).
  conv     Conv2dLayer(1, 16, 28, 28, 3) at batch 64. NumPy: im2col with sliding_window_view,
           one product with the filters, the filter gradient as a product, the input gradient
           scattered back window cell by window cell.
  maxpool  MaxPool2dLayer(16, 26, 26, 2) at batch 64 (the convolution's output). NumPy: the
           maximum over 2 x 2 blocks, the gradient through the mask of the maxima.

Every case is checked against NumPy once before timing. Run from the repository root:

    PYTHONPATH=build .venv/bin/python bench/bench_layers.py [--engine _engine_wide|_engine_base]
"""

import numpy as np

from bench_support import (RatioTable, best_ms, check, engine_from_arguments, im2col, leaf,
                           zero_grads)


def engine_step(layer, x):
    y = layer(x)
    y.backward()
    return y


def numpy_dense(x, w, b):
    y = x @ w + b
    g = np.ones_like(y)
    return y, g @ w.T, x.T @ g, g.sum(axis=0)


def numpy_conv(x, w, b, c, h, width, k):
    n = x.shape[0]
    images = x.reshape(n, c, h, width)
    cols, oh, ow = im2col(images, k)
    out = cols @ w.T + b                                   # [N * oh * ow, out_channels]
    y = out.reshape(n, oh * ow, -1).transpose(0, 2, 1).reshape(n, -1)
    g = np.ones_like(out)
    dw = g.T @ cols
    dcols = (g @ w).reshape(n, oh, ow, c, k, k)
    dx = np.zeros_like(images)
    for i in range(k):
        for j in range(k):
            dx[:, :, i:i + oh, j:j + ow] += dcols[:, :, :, :, i, j].transpose(0, 3, 1, 2)
    return y, dx.reshape(n, -1), dw, g.sum(axis=0)


def numpy_maxpool(x, c, h, w):
    n = x.shape[0]
    blocks = x.reshape(n, c, h // 2, 2, w // 2, 2)
    y = blocks.max(axis=(3, 5))
    mask = blocks == y[:, :, :, None, :, None]             # random inputs: no ties
    dx = mask * np.ones_like(y)[:, :, :, None, :, None]
    return y.reshape(n, -1), dx.reshape(n, -1)


def bench_case(name, vq, tape, layer, x_np, numpy_step, numpy_args, parameters):
    x = leaf(vq, x_np)
    with tape:
        zero_grads(x, *parameters)
        y = engine_step(layer, x)
        expected = numpy_step(x_np, *numpy_args)
        check(name + " forward", y.data, expected[0])
        check(name + " grad input", x.grad, expected[1])
        for index, parameter in enumerate(parameters):
            check(f"{name} grad parameter {index}", parameter.grad,
                  expected[2 + index].reshape(parameter.shape), atol=1e-2)
        engine_ms = best_ms(lambda: engine_step(layer, x))
    numpy_ms = best_ms(lambda: numpy_step(x_np, *numpy_args))
    return engine_ms, numpy_ms


def main():
    vq = engine_from_arguments(__doc__.splitlines()[0])
    rng = np.random.default_rng(0)
    tape = vq.Tape()
    table = RatioTable((("case", 8), ("shape", 14), ("batch", 6)))

    dense = vq.DenseLayer(64, 128)
    w, b = (np.array(p.data) for p in dense.parameters())
    x = rng.standard_normal((32, 64)).astype(np.float32)
    table.row(("dense", "64->128", 32),
              bench_case("dense", vq, tape, dense, x, numpy_dense, (w, b), dense.parameters()))

    conv = vq.Conv2dLayer(1, 16, 28, 28, 3)
    w, b = (np.array(p.data) for p in conv.parameters())
    x = rng.standard_normal((64, 28 * 28)).astype(np.float32)
    table.row(("conv", "1->16 28x28 k3", 64),
              bench_case("conv", vq, tape, conv, x,
                         lambda x, w, b: numpy_conv(x, w, b, 1, 28, 28, 3), (w, b),
                         conv.parameters()))

    pool = vq.MaxPool2dLayer(16, 26, 26, 2)
    x = rng.standard_normal((64, 16 * 26 * 26)).astype(np.float32)
    table.row(("maxpool", "16x26x26 k2", 64),
              bench_case("maxpool", vq, tape, pool, x, lambda x: numpy_maxpool(x, 16, 26, 26),
                         (), []))


if __name__ == "__main__":
    main()
