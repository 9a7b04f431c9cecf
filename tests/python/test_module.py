"""Module start-up: documentation, what is exposed, re-import, refusal of other interpreters,
sub-interpreters, and the two builds in one interpreter."""
import glob
import importlib
import shutil
import sys
import textwrap

import pytest

from conftest import ENGINE_NAME, ENGINE_NAMES, run_python

AUTOGRAD_NAMES = ("set_seed", "no_grad", "Tensor", "Op", "Tape")


def test_documentation_and_autograd_api(engine):
    assert engine.__doc__ == "C++ Core Backend Engine for Velquor-NN"
    for name in AUTOGRAD_NAMES:
        assert hasattr(engine, name), name
    assert engine.Tensor.__doc__ == "A multi-dimensional array with autograd support."


def test_second_import_returns_the_same_classes(engine):
    tensor_class = engine.Tensor
    del sys.modules[ENGINE_NAME]
    try:
        again = importlib.import_module(ENGINE_NAME)
        assert again.Tensor is tensor_class
        assert again.Tape is engine.Tape
    finally:
        sys.modules[ENGINE_NAME] = engine


def find_python312():
    candidates = [shutil.which("python3.12")] + sorted(glob.glob("/root/.pyenv/versions/3.12*/bin/python3.12"))
    for candidate in candidates:
        if candidate and run_python("import sys; assert sys.version_info[:2] == (3, 12)",
                                    executable=candidate, check=False).returncode == 0:
            return candidate
    return None


def test_other_interpreter_versions_are_refused(engine):
    python312 = find_python312()
    if python312 is None:
        pytest.skip("no python3.12 on this machine")
    code = textwrap.dedent(f"""
        import importlib.machinery, importlib.util, sys
        loader = importlib.machinery.ExtensionFileLoader({ENGINE_NAME!r}, {engine.__file__!r})
        spec = importlib.util.spec_from_file_location({ENGINE_NAME!r}, {engine.__file__!r}, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            print(error)
            print(sys.version)
    """)
    message, version = run_python(code, executable=python312).stdout.decode().splitlines()
    assert message == ("Python version mismatch: module was compiled for Python 3.13, but the "
                       f"interpreter version is incompatible: {version}.")


def test_sub_interpreters_are_refused(engine):
    import _interpreters

    interpreter = _interpreters.create()
    try:
        failure = _interpreters.run_string(interpreter, f"import {ENGINE_NAME}")
    finally:
        _interpreters.destroy(interpreter)
    assert failure.type.__name__ == "ImportError"
    assert "does not support loading in subinterpreters" in failure.msg


def test_one_interpreter_imports_only_one_of_the_builds(engine):
    other = next(name for name in ENGINE_NAMES if name != ENGINE_NAME)
    code = textwrap.dedent(f"""
        import {ENGINE_NAME}
        try:
            import {other}
        except ImportError as error:
            print("refused:", error)
    """)
    output = run_python(code).stdout.decode()
    assert output.startswith("refused:") and "already registered" in output


@pytest.mark.parametrize("error, text", [
    (ValueError, "AddOp shape mismatch"),               # std::invalid_argument
    (RuntimeError, "transpose() currently only supports 2D tensors."),  # std::runtime_error
])
def test_engine_exceptions_arrive_translated(engine, error, text):
    import numpy as np

    a = engine.Tensor(np.zeros((2, 3, 1), np.float32))
    a.requires_grad = True
    with engine.Tape():
        with pytest.raises(error) as raised:
            if error is ValueError:
                a + engine.Tensor(np.zeros((3,), np.float32))
            else:
                a.transpose()
    assert str(raised.value) == text


def test_numpy_is_loaded_on_first_use_not_at_import(engine):
    code = textwrap.dedent(f"""
        import sys
        import {ENGINE_NAME} as engine
        print("numpy" in sys.modules)
        engine.Tensor([1.0, 2.0])
        print("numpy" in sys.modules)
    """)
    assert run_python(code).stdout.decode().split() == ["False", "True"]
