"""Exits beside daemon threads that are inside the engine. Each child interpreter starts daemon
threads that repeat one call and lets its main thread return while they run; the process must
exit with status 0 and print nothing, however the engine meets the end of the interpreter in
there: running Python code of an argument or of a model, or taking the GIL back. A fault shows
in a few per cent of exits, so each case runs many children at once."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ENGINE_NAME

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
CHILDREN = 8 if SANITIZED else 16

# What the children's calls use: objects whose conversion runs Python code, and models whose
# forward is Python code.
SETUP = """
    import gc, importlib, os, threading, time
    import numpy as np
    e = importlib.import_module(os.environ["VELQUOR_ENGINE"])

    def busy():                     # Python code long enough for a thread switch in there
        total = 0
        for i in range(20_000):
            total += i
        return total

    class Frame:                    # an array-like whose conversion is Python code
        def __array__(self, dtype=None, copy=None):
            busy()
            return np.ones((4, 4), dtype)

    class Sequence:                 # a sequence class written in Python
        def __init__(self, *items):
            self.items = items
        def __len__(self):
            busy()
            return len(self.items)
        def __getitem__(self, index):
            busy()
            return self.items[index]

    class Flag:
        def __bool__(self):
            busy()
            return False

    class Net(e.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", e.DenseLayer(4, 4))
        def forward(self, x):
            return self.fc(x)

    class Converting(e.Module):
        def forward(self, x):
            return e.Tensor(Frame())

    class SlowLookup(Net):
        def __getattribute__(self, name):
            busy()
            return super().__getattribute__(name)

    a = np.ones((4, 4), np.float32)

    # A program whose finalization runs Python code for a while, as many do: a garbage cycle
    # with a finalizer, left to the collection at exit.
    class SlowFinalizer:
        def __del__(self, clock=time.monotonic):  # by then, globals and builtins may be gone
            end = clock() + 0.05
            while clock() < end:
                pass
    cycle = SlowFinalizer()
    cycle.itself = cycle
    del cycle
    gc.disable()
"""

# A traced graph for a thread's fast_loop calls.
GRAPH = ("loader = e.DataLoader(e.Tensor(a), e.Tensor(a), 2); "
         "graph = e.JITGraph(Net(), e.SGD(), e.MSELoss()); graph.trace_batch(loader)")

# (daemon threads, what each makes first, what it then repeats; the main thread returns once
# they have all started)
LOOPS = {
    "Tensor of an array-like": (1, "", "e.Tensor(Frame())"),
    "alloc_tensor with a Python sequence": (1, "", "e.Tape().alloc_tensor(Sequence(2, 3))"),
    "set_parameters with a Python sequence":
        (1, "", "e.SGD().set_parameters(Sequence(e.Tensor(a), e.Tensor(a)))"),
    "DataLoader with a Python __bool__": (1, "", "e.DataLoader(a, a, 4, shuffle=Flag())"),
    "predict with a forward that converts an array-like": (1, "", "Converting().predict(a)"),
    "predict with a Python __getattribute__": (1, "", "SlowLookup().predict(a)"),
    "fast_loop": (1, GRAPH, "loader.reset(); graph.fast_loop(loader)"),
    "eight threads predicting with a Python forward": (8, "", "Net().predict(a)"),
    "eight threads making their first tensor from a float32 array": (8, "", "e.Tensor(a)"),
}


def child_code(threads, prepare, call):
    return textwrap.dedent(SETUP) + textwrap.dedent(f"""
        started = threading.Barrier({threads} + 1)
        def repeat():
            {prepare}
            started.wait()
            while True:
                {call}
        for _ in range({threads}):
            threading.Thread(target=repeat, daemon=True).start()
        started.wait()
        time.sleep(0.1)
    """)


def run_children(code, count):
    """Runs `code` in `count` fresh interpreters, several at once; returns their completed
    processes."""
    env = dict(os.environ, VELQUOR_ENGINE=ENGINE_NAME)

    def run(_):
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              timeout=60)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return list(pool.map(run, range(count)))


def failures(processes):
    return [(process.returncode, process.stderr.decode()[-500:]) for process in processes
            if process.returncode != 0 or process.stderr]


@pytest.mark.parametrize("threads, prepare, call", LOOPS.values(), ids=LOOPS.keys())
def test_the_process_exits_normally_while_daemon_threads_repeat_a_call(threads, prepare, call):
    processes = run_children(child_code(threads, prepare, call), CHILDREN)
    assert failures(processes) == []


def test_a_loop_that_no_longer_takes_the_gil_stops_once_the_interpreter_finalizes():
    # The finalizer runs after the interpreter has begun to finalize: the daemon thread's fit, in
    # a thread where no signal handler can run, must park within a poll interval and stop
    # changing the weights.
    code = textwrap.dedent(SETUP) + textwrap.dedent("""
        X = np.random.default_rng(0).random((512, 4), np.float32)
        loader = e.DataLoader(X, X, 4)
        net = Net()
        graph = e.JITGraph(net, e.SGD(), e.MSELoss())
        graph.trace_batch(loader)
        weight = net.parameters()[0].data

        class Watch:
            def __del__(self, sleep=time.sleep, write=os.write, weight=weight):
                sleep(0.25)
                before = weight.tobytes()
                sleep(0.25)
                write(1, b"stopped" if weight.tobytes() == before else b"went on")
        watch = Watch()
        watch.itself = watch
        del watch

        threading.Thread(target=graph.fast_fit, args=(loader, None, 10**9),
                         kwargs={"n_iter_no_change": 10**9, "verbose": False}, daemon=True).start()
        first = weight.tobytes()
        while weight.tobytes() == first:
            time.sleep(0.01)
        time.sleep(0.3)             # past the first poll, which finds it is not the main thread
    """)
    process = run_children(code, 1)[0]
    assert process.stderr.decode() == ""
    assert (process.returncode, process.stdout) == (0, b"stopped")


def test_the_finalizing_thread_itself_still_runs_engine_calls():
    # Parking is for the threads that finalization ends: a finalizer that runs once the
    # interpreter has begun to finalize may release the GIL and take it back, and call Python
    # from native code.
    code = textwrap.dedent(SETUP) + textwrap.dedent("""
        X = np.ones((64, 4), np.float32)
        loader = e.DataLoader(X, X, 4)
        graph = e.JITGraph(Net(), e.SGD(), e.MSELoss())
        graph.trace_batch(loader)

        import sys
        class Finalizer:
            def __del__(self, write=os.write, finalizing=sys.is_finalizing, net=Net(),
                        graph=graph, loader=loader, X=X):
                shape = net.predict(X).shape
                loader.reset()
                batches = graph.fast_loop(loader)[1]
                write(1, f"{finalizing()} {shape} {batches}".encode())
        finalizer = Finalizer()
        finalizer.itself = finalizer
        del finalizer
    """)
    process = run_children(code, 1)[0]
    assert process.stderr.decode() == ""
    assert (process.returncode, process.stdout) == (0, b"True [64, 4] 16")
