"""A host that embeds Python and starts a second interpreter in the same process after the first
has finalized (Py_FinalizeEx, then Py_Initialize). A daemon thread of the first interpreter that
is inside the engine then must stay parked, also once the second one runs; the second interpreter
imports the engine and makes layers and tapes, and each call that needs NumPy's array API there
raises ImportError (NumPy loads into one interpreter of a process only), while values that are not
arrays meet what they meet in any interpreter, as they do where NumPy cannot be imported at all.
A fault shows in a few per cent of runs, so each case runs the host many times at once."""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import ENGINE_NAME, QUEUING_PREDICTS, run_python

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
RUNS = 8 if SANITIZED else 32    # the host inherits the preloaded sanitizer runtime

# Runs argv[1] in a first interpreter and argv[2] in a second one of the same process.
HOST_SOURCE = r"""
#include <Python.h>

static int run_interpreter(const char* code) {
  Py_Initialize();
  const int failed = PyRun_SimpleString(code) != 0;
  return Py_FinalizeEx() != 0 || failed;
}

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  if (run_interpreter(argv[1]) != 0) return 1;
  if (run_interpreter(argv[2]) != 0) return 2;
  return 0;
}
"""

PRELUDE = """
import importlib, os, sys, threading, time
e = importlib.import_module(os.environ["VELQUOR_ENGINE"])
"""

FIRST_SETUP = PRELUDE + """
import numpy as np

class Net(e.Module):
    def __init__(self, width):
        super().__init__()
        self.fc = self.register_module("fc", e.DenseLayer(width, width))
    def forward(self, x):
        return self.fc(x)
"""

FIT = """
X = np.random.default_rng(0).random((512, 4), np.float32)
loader = e.DataLoader(X, X, 4)
net = Net(4)
graph = e.JITGraph(net, e.SGD(), e.MSELoss())
graph.trace_batch(loader)
weight = net.parameters()[0].data
threading.Thread(target=graph.fast_fit, args=(loader, None, 10**9),
                 kwargs={{"n_iter_no_change": 10**9, "verbose": {verbose}}}, daemon=True).start()
first = weight.tobytes()
while weight.tobytes() == first:
    time.sleep(0.001)
"""

# Where the verbose fit's lines go: Python code rather than a buffered file, whose lock a daemon
# thread may hold when the interpreter finalizes, which CPython ends with a fatal error whatever
# the thread runs.
VERBOSE_SINK = """
class Sink:
    def write(self, text):
        return len(text)
    def flush(self):
        pass
sys.stdout = Sink()
"""

# What the first interpreter's daemon thread is in when the interpreter finalizes (each waits
# until the thread has started its call, and leaves it running), or what its main thread leaves.
FIRST = {
    "saving a large model": """
        net = Net(2048)
        path = os.path.join(os.environ["VELQUOR_TEST_DIR"], f"weights-{os.getpid()}")
        started = threading.Event()
        def save():
            started.set()
            while True:
                net.save_weights(path)
        threading.Thread(target=save, daemon=True).start()
        started.wait()
        time.sleep(0.05)
    """,
    "having recorded on the main thread's tape": """
        x = e.Tensor(np.ones((64, 64), np.float32))
        x.requires_grad = True
        y = Net(64)(x * 2.0)
        del x, y
    """,
    "in a quiet fast_fit": FIT.format(verbose=False),
    "in a verbose fast_fit": VERBOSE_SINK + FIT.format(verbose=True),
    # The last exit handler is native, so no bytecode of the main thread runs the pending call for
    # the owners that the predicting thread queues meanwhile: they are left to the second
    # interpreter, whose first release with the GIL must forget them.
    "predicting through the last exit handler": textwrap.dedent(QUEUING_PREDICTS) + """
import atexit
threading.Thread(target=predict_for_ever, daemon=True).start()
atexit.register(time.sleep, 0.3)
""",
}

# Calls without NumPy, as code for an interpreter that has the engine as `e`: `outcomes()` gives
# the result or the error of each. Values that are not arrays (NOT_ARRAYS) need no NumPy; the calls
# of NEED_ARRAYS need its array API.
WITHOUT_NUMPY = """
from decimal import Decimal
from fractions import Fraction

def counting():
    # A [2, 3] tensor of 0 to 5, filled through the buffer protocol, which needs no NumPy.
    tensor = e.Tape().alloc_tensor([2, 3])
    view = memoryview(tensor)
    for index in range(6):
        view[divmod(index, 3)] = index
    return tensor

def subtracted_in_place(tensor, value):
    tensor -= value
    return tensor

layer = e.DenseLayer(3, 2)
NOT_ARRAYS = {
    "None for a Tensor": lambda: layer.forward(None),
    "a str for a Tensor": lambda: layer.forward("features"),
    "a list for a Tensor": lambda: layer.forward([[1.0, 2.0, 3.0]]),
    "a list holding None for a Tensor": lambda: layer.forward([None]),
    "a list holding None for a list of Tensors": lambda: e.SGD().set_parameters([counting(), None]),
    "Loss.forward(t, None)": lambda: e.MSELoss().forward(counting(), None),
    "t + None": lambda: counting() + None,
    "t + Fraction(1, 2)": lambda: counting() + Fraction(1, 2),
    "t * Decimal(2)": lambda: counting() * Decimal(2),
    "t -= Fraction(1, 4)": lambda: subtracted_in_place(counting(), Fraction(1, 4)),
    "Tensor(None)": lambda: e.Tensor(None),
    "Tensor(str)": lambda: e.Tensor("text"),
    "Tensor(set)": lambda: e.Tensor({1.0}),
}
NEED_ARRAYS = {
    "Tensor(list)": lambda: e.Tensor([[1.0, 2.0, 3.0]]),
    "Tensor(list holding None)": lambda: e.Tensor([None]),
    "data": lambda: counting().data,
    "grad": lambda: counting().grad,
}

def outcome(call):
    try:
        result = call()
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return memoryview(result).tolist() if isinstance(result, e.Tensor) else type(result).__name__

def outcomes():
    return {name: outcome(call) for name, call in {**NOT_ARRAYS, **NEED_ARRAYS}.items()}
"""

# The second interpreter: the calls without NumPy, then the rest works (also on the main thread's
# tape), and the first interpreter's thread has time to come back meanwhile.
SECOND = PRELUDE + WITHOUT_NUMPY + """
import json
print(json.dumps(outcomes()))
pooled = e.Tape().alloc_tensor([2, 3])
pooled.requires_grad = True
out = layer.forward(pooled)
out.sum().backward()        # walks and resets the main thread's tape
print(out.shape, len(layer.parameters()))
time.sleep(0.3)
print("done")
"""

SECOND_ENDS_WITH = [b"[2, 2] 2", b"done"]
LATER_INTERPRETER_REFUSAL = "ImportError: NumPy's array API cannot be had in this interpreter"


@pytest.fixture(scope="session")
def with_numpy(engine):
    """The outcome of each call without NumPy in this interpreter, where NumPy runs, and the names
    of the calls that need an array."""
    namespace = {"e": engine}
    exec(WITHOUT_NUMPY, namespace)
    return namespace["outcomes"](), set(namespace["NEED_ARRAYS"])


def unexpected_outcomes(outcomes, with_numpy, refusal):
    """The calls whose outcome where NumPy is not to be had is not the one expected, each with what
    it was and what was expected: for a value that is not an array, what it meets where NumPy runs;
    for a call that needs an array, an error that begins with `refusal`."""
    reference, need_arrays = with_numpy
    unexpected = {}
    for name, outcome in reference.items():
        found = outcomes.get(name)
        if name in need_arrays:
            outcome, found = refusal, str(found)[:len(refusal)]
        if found != outcome:
            unexpected[name] = (found, outcome)
    return unexpected


def compiler():
    return shutil.which(sysconfig.get_config_var("CC").split()[0]) or shutil.which("cc")


@pytest.fixture(scope="session")
def host(tmp_path_factory):
    """The embedding host, built once against this Python's shared library."""
    cc = compiler()
    if cc is None:
        pytest.skip("no C compiler")
    libdir = sysconfig.get_config_var("LIBDIR")
    library = sysconfig.get_config_var("LDLIBRARY")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED") or not os.path.exists(
            os.path.join(libdir, library)):
        pytest.skip("this Python has no shared library to embed")
    directory = tmp_path_factory.mktemp("host")
    source = directory / "host.c"
    source.write_text(HOST_SOURCE)
    executable = directory / "host"
    version = sysconfig.get_config_var("LDVERSION")
    subprocess.run([cc, str(source), "-o", str(executable),
                    "-I" + sysconfig.get_config_var("INCLUDEPY"), "-L" + libdir,
                    "-Wl,-rpath," + libdir, "-lpython" + version],
                   check=True, capture_output=True, timeout=120)
    return executable


def host_environment(directory):
    """The embedded interpreters find this Python's standard library, the engine module and the
    packages this interpreter sees (NumPy among them)."""
    search_path = [entry for entry in sys.path if entry and os.path.isdir(entry)]
    return dict(os.environ, VELQUOR_ENGINE=ENGINE_NAME, VELQUOR_TEST_DIR=str(directory),
                PYTHONHOME=sys.base_prefix, PYTHONPATH=os.pathsep.join(search_path),
                PYTHONUNBUFFERED="1")


def run_hosts(host, first, directory):
    env = host_environment(directory)
    args = [str(host), textwrap.dedent(FIRST_SETUP) + textwrap.dedent(first), SECOND]

    def run(_):
        try:
            return subprocess.run(args, env=env, capture_output=True, timeout=120)
        except subprocess.TimeoutExpired as expired:
            return subprocess.CompletedProcess(args, "timed out", expired.stdout, expired.stderr)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return list(pool.map(run, range(RUNS)))


def second_interpreter_faults(process, with_numpy):
    """What is wrong with a host's run, or None."""
    lines = process.stdout.splitlines()
    if (process.returncode, lines[1:], process.stderr) != (0, SECOND_ENDS_WITH, b""):
        return process.returncode, process.stdout[-300:], process.stderr[-500:]
    return unexpected_outcomes(json.loads(lines[0]), with_numpy, LATER_INTERPRETER_REFUSAL) or None


@pytest.mark.parametrize("first", FIRST.values(), ids=FIRST.keys())
def test_a_second_interpreter_runs_beside_a_thread_of_the_first(host, first, tmp_path, with_numpy):
    processes = run_hosts(host, first, tmp_path)
    for weights in tmp_path.glob("weights-*"):
        weights.unlink()
    failed = [fault for fault in (second_interpreter_faults(process, with_numpy)
                                  for process in processes) if fault is not None]
    assert failed == []


# Ways to start an interpreter that cannot import NumPy, and the refusal of a call that needs it.
HIDDEN_NUMPY = {
    "blocked in sys.modules": ('sys.modules["numpy"] = None',
                               "ModuleNotFoundError: import of numpy halted"),
    "not on the path": ("sys.path[:] = [path for path in sys.path if 'site-packages' not in path]",
                        "ModuleNotFoundError: No module named 'numpy'"),
}


@pytest.mark.parametrize("hide, refusal", HIDDEN_NUMPY.values(), ids=HIDDEN_NUMPY.keys())
def test_where_numpy_cannot_be_imported_only_calls_that_need_an_array_are_refused(
        hide, refusal, with_numpy):
    code = "\n".join(["import importlib, json, os, sys", hide,
                      'e = importlib.import_module(os.environ["VELQUOR_ENGINE"])',
                      WITHOUT_NUMPY, "print(json.dumps(outcomes()))"])
    process = run_python(code, check=False)
    assert (process.returncode, process.stderr) == (0, b"")
    assert unexpected_outcomes(json.loads(process.stdout), with_numpy, refusal) == {}
