"""What the Python benchmarks share: the engine choice from the command line, the best-of-repeats
timer, the check against NumPy, the ratio tables and the fast_fit set-up on synthetic data.

Every ratio printed reads the same way, engine time / NumPy time (or, in bench_contention.py, the
default thread count's time / one thread's): lower is better.
"""

import argparse
import gc
import importlib
import os
import sys
import time

import numpy as np

ENGINES = ("_engine_wide", "_engine_base")

# Each repeat runs enough iterations to last about this long, so that small sizes are not
# dominated by timer resolution and large ones keep the whole script well under a minute.
REPEAT_SECONDS = 0.05
REPEATS = 7
WARMUP_SECONDS = 0.02
# After a call, NumPy's BLAS threads spin for a while (OpenMP's too, after a region) before they
# sleep; timed before then, one side would run against the other's spinning threads.
SETTLE_SECONDS = 0.3

RATIO_READING = "ratio = engine time / numpy time (lower is better; below 1 the engine is faster)"

# Both sides of the fast_fit benchmarks train with plain SGD at this rate.
LEARNING_RATE = np.float32(0.01)
CLASSES = 10


# --- timing and checking ------------------------------------------------------------------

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
    """Ends the run when the engine's result is not NumPy's: a fast wrong result is no result."""
    if not np.allclose(engine_values, numpy_values, rtol=rtol, atol=atol):
        worst = np.max(np.abs(np.asarray(engine_values) - np.asarray(numpy_values)))
        sys.exit(f"{name}: engine result differs from NumPy (max abs difference {worst:g})")


# --- engine tensors and NumPy helpers -----------------------------------------------------

def leaf(vq, values):
    t = vq.Tensor(values)
    t.requires_grad = True
    return t


def zero_grads(*tensors):
    for t in tensors:
        t.grad[...] = 0.0


def im2col(images, k):
    """[N, C, H, W] -> [N * out_h * out_w, C * k * k], rows in (channel, kernel row, column)
    order."""
    windows = np.lib.stride_tricks.sliding_window_view(images, (k, k), axis=(2, 3))
    n, c, oh, ow = windows.shape[:4]
    return windows.transpose(0, 2, 3, 1, 4, 5).reshape(n * oh * ow, c * k * k), oh, ow


# --- command line and environment ---------------------------------------------------------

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


def argument_parser(description):
    """A parser with the --engine choice every benchmark takes; a script may add its own."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--engine", default=ENGINES[0], choices=ENGINES)
    return parser


def engine_from_arguments(description):
    """The engine module named by --engine, after printing the environment."""
    name = argument_parser(description).parse_args().engine
    print_environment(name)
    return importlib.import_module(name)


# --- tables -------------------------------------------------------------------------------

def print_heading(reading, header):
    """How to read the ratio column, then the column names over a rule."""
    print(reading)
    print(header)
    print("-" * len(header))


class RatioTable:
    """Rows of engine and NumPy times with their ratio engine / NumPy, printed as they come.

    `labels` are the (title, width) of the columns that name a row, the first left-aligned;
    `unit` is what one time counts. The heading is printed when the table is made.
    """

    RATIO_TITLE = "engine/numpy"

    def __init__(self, labels=(("case", 12), ("size", 9)), unit="ms"):
        self.widths = [width for _, width in labels]
        titles = [title for title, _ in labels]
        self.engine_title, self.numpy_title = f"engine {unit}", f"numpy {unit}"
        print_heading(RATIO_READING, self._line(titles, self.engine_title, self.numpy_title,
                                                self.RATIO_TITLE))

    def row(self, labels, times):
        """`times` is (engine ms, numpy ms)."""
        engine_ms, numpy_ms = times
        print(self._line(labels, f"{engine_ms:.4f}", f"{numpy_ms:.4f}",
                         f"{engine_ms / numpy_ms:.2f}"), flush=True)

    def _line(self, labels, engine, numpy, ratio):
        cells = [f"{labels[0]:<{self.widths[0]}}"]
        cells += [f"{label:>{width}}" for label, width in zip(labels[1:], self.widths[1:])]
        cells += [f"{value:>{len(title) + 2}}" for value, title in
                  ((engine, self.engine_title), (numpy, self.numpy_title), (ratio, self.RATIO_TITLE))]
        return " ".join(cells)


# --- fast_fit set-up ----------------------------------------------------------------------

def sequential(vq, layers):
    class Sequential(vq.Module):
        def __init__(self):
            super().__init__()
            self.stack = [self.register_module(f"layer{i}", layer)
                          for i, layer in enumerate(layers)]

        def forward(self, x):
            for layer in self.stack:
                x = layer(x)
            return x

    return Sequential()


def mlp(vq, inputs, hidden):
    return sequential(vq, [vq.DenseLayer(inputs, hidden), vq.ReLULayer(),
                           vq.DenseLayer(hidden, CLASSES)])


class TracedFit:
    """`model` trained by a JITGraph with SGD and softmax cross-entropy on `rows` rows of
    standard normal data and one-hot random targets, drawn from `rng`, in unshuffled batches;
    traced on the first batch."""

    def __init__(self, vq, rng, model, rows, features, batch):
        self.x = rng.standard_normal((rows, features)).astype(np.float32)
        self.targets = np.eye(CLASSES, dtype=np.float32)[rng.integers(0, CLASSES, rows)]
        self.graph = vq.JITGraph(model, vq.SGD(float(LEARNING_RATE)),
                                 vq.SoftmaxCrossEntropyLoss())
        self.loader = vq.DataLoader(self.x, self.targets, batch, shuffle=False)
        self.graph.trace_batch(self.loader)

    def epoch(self):
        self.graph.fast_fit(self.loader, None, 1, verbose=False)
