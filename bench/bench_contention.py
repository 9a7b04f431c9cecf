"""fast_fit epochs on a machine whose every core is busy: the default thread count against one.

The script starts one spinning process per core, then times `fast_fit` epochs of two models, each
run in a child process of its own, first with the OpenMP runtime's default thread count and then
with OMP_NUM_THREADS=1; the other OpenMP settings stay at their defaults.

  mlp  MLP 784 -> 256 -> 10 (ReLU) at batch 1024, 8192 rows: large matrix products.
  cnn  Conv2d(1 -> 8, 28 x 28, 3 x 3, pad 1), ReLU, 2 x 2 max pool, Conv2d(8 -> 16, 3 x 3, pad 1),
       ReLU, 2 x 2 max pool, Flatten, Dense(784 -> 10) at batch 64, 2048 rows: sample loops.

A run times both children back to back and prints the ratio default / one thread of their epoch
times (the median of a few epochs each) with the load average; after several runs the median ratio
follows. Below 1 the default thread count is the faster choice. The spinners stop by themselves
after a time limit, and the script ends them when it is done or interrupted.

Run from the repository root:

    PYTHONPATH=build .venv/bin/python bench/bench_contention.py [--engine _engine_wide|_engine_base]
        [--runs 5] [--no-load]

--no-load leaves the spinners out (the same comparison on the machine as it is).
"""

import importlib
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from bench_support import TracedFit, argument_parser, mlp, print_heading, sequential

SPIN_SECONDS = 600  # a spinner's own limit, should the script die without ending it
EPOCHS = 3          # timed epochs per child, after one warm-up epoch

RATIO_READING = ("ratio = default-thread epoch / one-thread epoch (lower is better; at most 1 the "
                 "default is no slower)")


def traced_fit(vq, model):
    """The named model and its data, as one child trains them."""
    rng = np.random.default_rng(0)
    if model == "mlp":
        return TracedFit(vq, rng, mlp(vq, 784, 256), 8192, 784, 1024)
    cnn = sequential(vq, [
        vq.Conv2dLayer(1, 8, 28, 28, 3, 1, 1), vq.ReLULayer(), vq.MaxPool2dLayer(8, 28, 28, 2, 2, 0),
        vq.Conv2dLayer(8, 16, 14, 14, 3, 1, 1), vq.ReLULayer(), vq.MaxPool2dLayer(16, 14, 14, 2, 2, 0),
        vq.FlattenLayer(), vq.DenseLayer(16 * 7 * 7, 10)])
    return TracedFit(vq, rng, cnn, 2048, 28 * 28, 64)


def print_epoch_seconds(engine, model):
    """The child's work: prints the median time of EPOCHS epochs, after one warm-up epoch."""
    vq = importlib.import_module(engine)
    vq.set_seed(0)
    fit = traced_fit(vq, model)
    fit.epoch()
    times = []
    for _ in range(EPOCHS):
        start = time.perf_counter()
        fit.epoch()
        times.append(time.perf_counter() - start)
    print(statistics.median(times))


def start_spinners(count):
    code = f"import time\nend = time.monotonic() + {SPIN_SECONDS}\nwhile time.monotonic() < end: pass\n"
    return [subprocess.Popen([sys.executable, "-c", code]) for _ in range(count)]


def stop_spinners(spinners):
    for spinner in spinners:
        spinner.terminate()
    for spinner in spinners:
        spinner.wait()


def epoch_seconds(engine, model, threads):
    """Median epoch time of `model` in a fresh child; threads None keeps the runtime's default."""
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    bench_dir = os.path.dirname(os.path.abspath(__file__))
    code = (f"import sys; sys.path.insert(0, {bench_dir!r}); import bench_contention; "
            f"bench_contention.print_epoch_seconds({engine!r}, {model!r})")
    result = subprocess.run([sys.executable, "-c", code], env=env, check=True,
                            capture_output=True, text=True)
    return float(result.stdout.strip())


def load_text():
    one, five, _ = os.getloadavg()
    return f"{one:.2f} / {five:.2f}"


def main():
    parser = argument_parser(__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-load", action="store_true")
    args = parser.parse_args()
    cores = os.cpu_count()
    print(f"engine: {args.engine}    cpus: {cores}    load before the spinners (1 / 5 min): {load_text()}")
    for var in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_DYNAMIC"):
        if var in os.environ:
            print(f"note: {var}={os.environ[var]} is set in this shell; the children drop only "
                  "OMP_NUM_THREADS")
    spinners = [] if args.no_load else start_spinners(cores)
    try:
        time.sleep(0 if args.no_load else 2)  # let the spinners reach the cores
        print(f"{'spinning processes':<20} {len(spinners)}\n")
        header = (f"{'model':<6} {'run':>4} {'default s':>10} {'1 thread s':>11} {'ratio':>7} "
                  f"{'load 1/5 min':>14}")
        print_heading(RATIO_READING, header)
        for model in ("mlp", "cnn"):
            ratios = []
            for run in range(args.runs):
                default = epoch_seconds(args.engine, model, None)
                single = epoch_seconds(args.engine, model, 1)
                ratios.append(default / single)
                print(f"{model:<6} {run:>4} {default:>10.4f} {single:>11.4f} {ratios[-1]:>7.2f} "
                      f"{load_text():>14}", flush=True)
            print(f"{model:<6} {'median':>4} {'':>10} {'':>11} {statistics.median(ratios):>7.2f} "
                  f"  worst {max(ratios):.2f}\n", flush=True)
    finally:
        stop_spinners(spinners)


if __name__ == "__main__":
    main()
