"""The extension module as a whole: start-up (documentation, what is exposed, re-import, refusal of
other interpreters, sub-interpreters, the two builds in one interpreter), the translation of
engine exceptions, and objects whose __init__ never ran, refused by every member of every class."""
import glob
import importlib
import json
import shutil
import sys
import textwrap

import pytest

from conftest import ENGINE_NAME, ENGINE_NAMES, assert_clean_exit, run_child, run_python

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


def test_the_engine_releases_without_the_gil_soundly_after_a_sub_interpreter_was_made():
    # Once a sub-interpreter exists, CPython's own check of who holds the GIL answers yes on
    # every thread, so a release that runs without the GIL must not rely on it.
    process = run_child("""
        import _interpreters
        interpreter = _interpreters.create()
        _interpreters.run_string(interpreter, "import " + e.__name__)
        _interpreters.destroy(interpreter)
        model = type("Doubler", (e.Module,), {"forward": lambda self, x: x * 2.0})()
        x = np.arange(6, dtype=np.float32).reshape(2, 3)
        for _ in range(3):
            print(model.predict(x).data.tolist() == (x * 2).tolist())
        w = leaf([1.0, 2.0])
        (w * e.Tensor(np.array([3.0, 4.0], np.float32))).sum().backward()
        print(w.grad.tolist())
    """)
    assert_clean_exit(process, ["True"] * 3 + ["[3.0,", "4.0]"])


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


def test_numpy_is_set_up_at_import(engine):
    # Set up by a conversion instead, NumPy would be looked up with the GIL let go and taken back,
    # which a daemon thread cannot do while the interpreter finalizes.
    code = textwrap.dedent(f"""
        import sys
        import {ENGINE_NAME} as engine
        print("numpy" in sys.modules)
    """)
    assert run_python(code).stdout.decode().split() == ["True"]



def test_without_numpy_the_module_imports_and_each_call_that_needs_it_raises_import_error():
    code = textwrap.dedent(f"""
        import sys
        sys.modules["numpy"] = None                 # an interpreter where NumPy cannot be imported
        import {ENGINE_NAME} as engine
        layer = engine.DenseLayer(3, 2)
        pooled = engine.Tape().alloc_tensor([2, 3])
        calls = [lambda: engine.Tensor([[1.0, 2.0, 3.0]]),
                 lambda: layer.forward([[1.0, 2.0, 3.0]]),   # no array: refused as anywhere
                 lambda: pooled.data, lambda: pooled.grad]
        for call in calls:
            try:
                call()
                print("converted")
            except ImportError:
                print("ImportError")
            except TypeError:
                print("TypeError")
        print(layer.forward(pooled).shape)
    """)
    assert run_python(code).stdout.decode().split() == [
        "ImportError", "TypeError", "ImportError", "ImportError", "[2,", "2]"]

ENUMERATE_MEMBERS = """
    def required_parameters(doc, name):
        # The signature lines pybind11 writes: `name(self: T, a: U, b: V = ...) -> W`.
        counts = set()
        for line in doc.splitlines():
            match = re.match(r"\\s*(?:\\d+\\. )?" + re.escape(name) + r"\\((.*)\\)( -> .*)?$", line)
            if not match:
                continue
            depth, current, parameters = 0, "", []
            for char in match.group(1):
                depth += (char in "[(") - (char in "])")
                if char == "," and depth == 0:
                    parameters.append(current)
                    current = ""
                else:
                    current += char
            parameters.append(current)
            if not parameters[0].startswith("self"):
                continue   # the `(*args, **kwargs)` line of an overloaded name
            counts.add(sum(1 for p in parameters[1:] if p.strip() and "=" not in p and "*" not in p))
        return counts

    import json, re
    classes = [c for c in vars(e).values() if isinstance(c, type)]
    checked, accepted = [], []
    for cls in classes:
        blank = cls.__new__(cls)
        for klass in cls.__mro__:
            if klass.__module__ != e.__name__:
                continue
            for name, member in vars(klass).items():
                if name in ("__init__", "__new__", "__doc__", "__module__"):
                    continue
                label = f"{cls.__name__}:{klass.__name__}.{name}"
                calls = []
                if isinstance(member, property):
                    calls.append((label + " get", lambda m=member: m.fget(blank)))
                    if member.fset is not None:
                        calls.append((label + " set", lambda m=member: m.fset(blank, None)))
                elif callable(member) and getattr(member, "__doc__", None):
                    for count in required_parameters(member.__doc__, name):
                        calls.append((label, lambda m=member, n=count: m(blank, *([None] * n))))
                for checked_label, call in calls:
                    checked.append(checked_label)
                    try:
                        call()
                        accepted.append(f"{cls.__name__}.{name}")
                    except TypeError as error:
                        if "not initialized" not in str(error):
                            accepted.append(f"{cls.__name__}.{name}: {error}")
    print(json.dumps({"classes": len(classes), "checked": checked, "accepted": accepted}))
"""


def members_to_check(engine):
    """What an object of each class of the module offers, read from the module itself: the getter
    and any setter of every property, and every method that the binding gives a signature, of the
    class and of its bases in the module."""
    expected = []
    for cls in (c for c in vars(engine).values() if isinstance(c, type)):
        for klass in (k for k in cls.__mro__ if k.__module__ == engine.__name__):
            for name, member in vars(klass).items():
                label = f"{cls.__name__}:{klass.__name__}.{name}"
                if isinstance(member, property):
                    expected += [label + " get"] + ([label + " set"] if member.fset else [])
                elif name != "__init__" and f"{name}(self: " in (member.__doc__ or ""):
                    expected.append(label)
    return expected


def test_every_member_of_every_class_refuses_an_uninitialised_object(engine):
    process = run_child(ENUMERATE_MEMBERS)
    assert_clean_exit(process)
    report = json.loads(process.stdout)
    assert report["classes"] == sum(isinstance(c, type) for c in vars(engine).values())
    assert sorted(report["checked"]) == sorted(members_to_check(engine))
    assert report["accepted"] == []


def test_uninitialised_objects_are_refused_where_engine_code_receives_them():
    process = run_child("""
        blank = e.Tensor.__new__(e.Tensor)
        attempts = [lambda: repr(blank), lambda: blank + 1.0, lambda: memoryview(blank),
                    lambda: e.Tape().push_tensor(blank), lambda: e.Tape.__new__(e.Tape).reset(),
                    lambda: e.Tape.__new__(e.Tape).__enter__(), lambda: e.Op.__new__(e.Op).forward(),
                    lambda: leaf([1.0]) * blank]
        for attempt in attempts:
            try:
                attempt()
                print("accepted")
            except TypeError as error:
                print("refused" if "not initialized" in str(error) else error)
        try:
            e.Tensor(blank)
            print("accepted")
        except TypeError:
            print("refused")
        # The refused enter left no garbage current tape behind.
        w = leaf([1.0, 2.0])
        (w * 3.0).sum().backward()
        print(w.grad.tolist() == [3.0, 3.0])
    """)
    assert_clean_exit(process, ["refused"] * 9 + ["True"])
