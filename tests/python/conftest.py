"""The engine module under test is named by VELQUOR_ENGINE (the test command runs the suite once
per module, each in its own interpreter: one interpreter can import only one of the two)."""
import importlib
import os
import subprocess
import sys
import textwrap

import pytest

ENGINE_NAME = os.environ.get("VELQUOR_ENGINE", "_engine_wide")
ENGINE_NAMES = ("_engine_wide", "_engine_base")
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# For the tests that fork beside other threads of the child interpreter.
forks_beside_allocating_threads = pytest.mark.skipif(
    SANITIZED, reason="the address sanitizer's allocator does not survive fork() beside threads "
                      "that allocate: a child may inherit its lock taken")


@pytest.fixture(scope="session")
def engine():
    return importlib.import_module(ENGINE_NAME)


def run_python(code, module_name=ENGINE_NAME, executable=sys.executable, check=True, prefix=(),
               timeout=120):
    """Runs `code` in a fresh interpreter with this process's environment and VELQUOR_ENGINE
    naming `module_name`, through the command `prefix` if any; returns the completed process
    (stdout as bytes). Raises subprocess.TimeoutExpired for one still running after `timeout`
    seconds."""
    env = dict(os.environ, VELQUOR_ENGINE=module_name)
    return subprocess.run([*prefix, executable, "-c", code], env=env, capture_output=True,
                          check=check, timeout=timeout)


def assert_documented(engine, name, member, doc):
    """Class `name` has documentation `doc` (member None), or its `member`'s ends with `doc`. A
    `doc` that begins with the member's signature line is its whole text, with the module's name
    written as `_engine` for either build."""
    cls = getattr(engine, name)
    if member is None:
        assert cls.__doc__ == doc
        return
    text = vars(cls)[member].__doc__.rstrip().replace(engine.__name__ + ".", "_engine.")
    if doc.startswith(member + "("):
        assert text == doc
    else:
        assert text.endswith(doc), text


def decayed_weight(engine):
    """A weight matrix of a layer of its own, which it keeps alive and which the regularizer
    penalises: data 2.0, gradient 1.0."""
    weight = engine.DenseLayer(2, 2).parameters()[0]
    weight.data[:] = 2.0
    weight.grad[:] = 1.0
    return weight


def run_child(code, timeout=120, prefix=()):
    """Runs `code` (with `e` the engine module, `np` and `leaf`) in a fresh interpreter, through
    the command `prefix` if any, and returns its completed process, whatever its exit status;
    raises subprocess.TimeoutExpired for one still running after `timeout` seconds."""
    prelude = textwrap.dedent("""
        import gc, importlib, os, sys, threading, weakref
        import numpy as np
        e = importlib.import_module(os.environ["VELQUOR_ENGINE"])
        def leaf(values):
            t = e.Tensor(np.asarray(values, dtype=np.float32))
            t.requires_grad = True
            return t
    """)
    return run_python(prelude + textwrap.dedent(code), check=False, prefix=prefix, timeout=timeout)


# Child code (with `e` and `np`): `predict_for_ever()` predicts with a model whose Python forward
# makes its result. Each predict's private tape holds that result and is freed without the GIL, so
# its owner waits in the queue of owners for a pending call of the main thread.
QUEUING_PREDICTS = """
    ones = np.ones((1, 1), np.float32)
    class OwnResult(e.Module):
        def forward(self, x):
            return e.Tensor(ones)
    def predict_for_ever():
        model = OwnResult()
        while True:
            model.predict(ones)
"""


def assert_clean_exit(process, expected_output=None):
    stderr = process.stderr.decode()
    assert process.returncode == 0, stderr
    assert "terminate" not in stderr and "Sanitizer" not in stderr, stderr
    if expected_output is not None:
        assert process.stdout.decode().split() == expected_output


@pytest.fixture()
def mlp_class(engine):
    class Mlp(engine.Module):
        def __init__(self):
            super().__init__()
            self.fc1 = self.register_module("fc1", engine.DenseLayer(3, 4))
            self.act = self.register_module("act", engine.ReLULayer())
            self.drop = self.register_module("drop", engine.DropoutLayer(0.5))
            self.fc2 = self.register_module("fc2", engine.DenseLayer(4, 2))

        def forward(self, x):
            return self.fc2(self.drop(self.act(self.fc1(x))))
    return Mlp
