"""The engine module under test is named by VELQUOR_ENGINE (the test command runs the suite once
per module, each in its own interpreter: one interpreter can import only one of the two)."""
import importlib
import os
import subprocess
import sys

import pytest

ENGINE_NAME = os.environ.get("VELQUOR_ENGINE", "_engine_wide")
ENGINE_NAMES = ("_engine_wide", "_engine_base")


@pytest.fixture(scope="session")
def engine():
    return importlib.import_module(ENGINE_NAME)


def run_python(code, module_name=ENGINE_NAME, executable=sys.executable, check=True):
    """Runs `code` in a fresh interpreter with `module_name` importable as before; returns the
    completed process (stdout as bytes)."""
    env = dict(os.environ, VELQUOR_ENGINE=module_name)
    return subprocess.run([executable, "-c", code], env=env, capture_output=True, check=check,
                          timeout=120)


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
