"""What a hostile or careless program does to the engine: objects whose __init__ never ran,
finalizers that re-enter the engine, threads and forks, reference cycles, odd shapes and stale
pool references. Programs that would kill the interpreter if the engine failed run in a child
interpreter."""
import gc
import inspect
import json
import os
import textwrap
import weakref

import numpy as np
import pytest

from conftest import run_python


def tensor(engine, values, requires_grad=False):
    t = engine.Tensor(np.asarray(values, dtype=np.float32))
    t.requires_grad = requires_grad
    return t


def run_child(code, timeout=60):
    """Runs `code` (with `e` the engine module, `np` and `leaf`) in a fresh interpreter and returns
    its completed process, whatever its exit status."""
    prelude = textwrap.dedent("""
        import gc, importlib, os, sys, threading, weakref
        import numpy as np
        e = importlib.import_module(os.environ["VELQUOR_ENGINE"])
        def leaf(values):
            t = e.Tensor(np.asarray(values, dtype=np.float32))
            t.requires_grad = True
            return t
    """)
    return run_python(prelude + textwrap.dedent(code), check=False)


def assert_clean_exit(process, expected_output=None):
    stderr = process.stderr.decode()
    assert process.returncode == 0, stderr
    assert "terminate" not in stderr and "Sanitizer" not in stderr, stderr
    if expected_output is not None:
        assert process.stdout.decode().split() == expected_output


# --- Objects whose __init__ never ran ----------------------------------------------------------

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


# --- Finalizers, threads, interpreter exit and fork ---------------------------------------------

def test_a_finalizer_may_drop_reset_or_use_the_tape_that_is_releasing_it():
    process = run_child("""
        def scenario(action):
            w = leaf([1.0, 2.0])
            tape = e.Tape()
            tape.__enter__()
            holder = {"tape": tape}
            operand = e.Tensor(np.array([3.0, 4.0], np.float32))
            def callback(_):
                t = holder.pop("tape")
                if action == "drop":
                    t.__exit__(None, None, None)
                elif action == "record":
                    (w * 5.0).sum()
                elif action == "reset":
                    t.reset()
                elif action == "backward":
                    (w * 5.0).sum().backward()
                del t
                gc.collect()
            keep = weakref.ref(operand, callback)
            loss = (w * operand).sum()
            del operand, tape
            loss.backward()
            e.Tape().__exit__(None, None, None)
            return w.grad.tolist()
        for action in ("drop", "record", "reset", "backward"):
            print(action, scenario(action))
    """)
    assert_clean_exit(process, ["drop", "[3.0,", "4.0]", "record", "[3.0,", "4.0]",
                                "reset", "[3.0,", "4.0]", "backward", "[8.0,", "9.0]"])


def test_a_tape_entered_when_its_thread_ends_outlives_the_thread_state():
    # CPython clears the thread's state dictionary before its context, whose finalizers then
    # still record on the thread's current tape.
    process = run_child("""
        import contextvars
        w = leaf([1.0, 2.0, 3.0])
        variable = contextvars.ContextVar("late")
        shapes = []
        class Late:
            def __del__(self):
                shapes.append((w * 2.0).sum().shape)
        def body():
            e.Tape().__enter__()
            variable.set(Late())
            (w * 3.0).sum()
        for _ in range(20):
            thread = threading.Thread(target=body)
            thread.start()
            thread.join()
        gc.collect()
        print(len(shapes), all(shape == [1] for shape in shapes))
    """)
    assert_clean_exit(process, ["20", "True"])


@pytest.mark.parametrize("call", ["tape.backward()", "total.backward(retain_graph=True)"])
def test_interpreter_exits_normally_while_a_daemon_thread_has_released_the_gil(call):
    code = f"""
        a = leaf(np.random.default_rng(0).random((300, 300)))
        started = threading.Event()
        def spin():
            with e.Tape() as tape:
                y = a
                for _ in range(4):
                    y = y @ a
                total = y.sum()
                started.set()
                while True:
                    {call}
        threading.Thread(target=spin, daemon=True).start()
        started.wait()
    """
    for _ in range(3):
        assert_clean_exit(run_child(code))


def test_a_forked_child_computes_products_correctly():
    process = run_child("""
        import multiprocessing, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        a = e.Tensor(np.random.default_rng(1).random((512, 512)).astype(np.float32))
        expected = (a @ a).data.copy()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if np.allclose((a @ a).data, expected, rtol=1e-5) else 3)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        def product_corner(_):
            b = e.Tensor(np.ones((512, 512), np.float32))
            return float((b @ b).data[0, 0])
        with multiprocessing.get_context("fork").Pool(2) as pool:
            print(pool.map(product_corner, range(2)))
    """, timeout=60)
    assert_clean_exit(process, ["0", "[512.0,", "512.0]"])


def test_a_thread_gives_its_default_tape_and_what_it_holds_back_when_it_ends():
    process = run_child("""
        import time
        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * 4096
        w = leaf(np.ones((64, 64)))
        operand_refs = []
        def body():
            operand = e.Tensor(np.ones((64, 64), np.float32))
            operand_refs.append(weakref.ref(operand))
            (w * operand).sum()   # left recorded on the thread's default tape
        def run(count):
            for _ in range(count):
                thread = threading.Thread(target=body)
                thread.start()
                thread.join()
        run(20)
        gc.collect()
        before = resident()
        run(300)
        for _ in range(500):   # the last thread's release reaches the main thread shortly after
            if all(ref() is None for ref in operand_refs):
                break
            time.sleep(0.002)
        print(all(ref() is None for ref in operand_refs), sys.getrefcount(w))
        print((resident() - before) // 2**20)
    """)
    assert_clean_exit(process)
    released, growth_mib = process.stdout.decode().splitlines()
    assert released == "True 2"
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):   # ASan keeps freed memory
        assert int(growth_mib) < 32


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


# --- Reference cycles -----------------------------------------------------------------------------

def test_tapes_that_hold_each_others_results_are_collected(engine):
    def make_pair():
        w = tensor(engine, [1.0], requires_grad=True)
        first, second = engine.Tape(), engine.Tape()
        with first:
            a = w * 2.0
        with second:
            b = a * 3.0
        with first:
            b * 4.0
        return weakref.ref(first), weakref.ref(second), weakref.ref(w)

    refs = [make_pair() for _ in range(5)]
    gc.collect()
    assert all(ref() is None for pair in refs for ref in pair)


def test_a_current_tape_is_not_collected_with_its_cycle(engine):
    w = tensor(engine, [1.0, 2.0], requires_grad=True)
    tape = engine.Tape()
    tape.__enter__()
    try:
        hidden = w * 2.0
        with engine.Tape() as other:
            cross = hidden * 3.0
        (cross * 4.0)               # the current tape now holds `cross`, which keeps `other` alive
        del hidden, cross, other, tape
        gc.collect()
        (w * 5.0).sum().backward()  # still the same current tape, with everything it holds
        np.testing.assert_array_equal(w.grad, [5.0, 5.0])
    finally:
        engine.Tape().__exit__(None, None, None)


# --- Shapes ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [{5, 1, 4}, {3: 1}.keys(), (d for d in [2]), iter([2]), "ab", b"ab", 3])
def test_shapes_that_are_not_sequences_are_refused(engine, shape):
    tape = engine.Tape()
    with pytest.raises(TypeError):
        tape.alloc_tensor(shape)
    t = tensor(engine, [1.0, 2.0])
    with pytest.raises(TypeError):
        t.shape = shape
    assert t.shape == [2]


@pytest.mark.parametrize("shape", [(2, 3), [4], np.array([3, 1]), range(2, 4)])
def test_sequences_of_ints_are_shapes(engine, shape):
    assert engine.Tape().alloc_tensor(shape).shape == list(shape)


def test_element_less_shapes_with_huge_dimensions(engine):
    huge = 2 ** 62
    wide = tensor(engine, [1.0])
    wide.shape = [0, huge]
    with pytest.raises(BufferError, match="too large"):
        memoryview(wide)
    with pytest.raises(ValueError, match="too large"):
        wide.data
    assert wide.T.shape == [huge, 0]

    tall = tensor(engine, [1.0], requires_grad=True)
    tall.shape = [huge, 0]
    with pytest.raises(ValueError):
        tall.data                          # NumPy's own limit on dimensions
    empty = tensor(engine, np.ones((0, 3)), requires_grad=True)
    with engine.Tape():
        flipped = tall.T
        assert flipped.shape == [0, huge]
        with pytest.raises(ValueError):
            tall @ tensor(engine, np.ones((0, 2)))   # [2^62, 2] holds too many elements
        (flipped.sum() + (empty.T @ empty).sum()).backward()
    np.testing.assert_array_equal((empty.T @ empty).data, np.zeros((3, 3)))


def test_a_product_with_an_empty_inner_dimension_is_zero(engine):
    a = tensor(engine, np.ones((3, 0)), requires_grad=True)
    b = tensor(engine, np.ones((0, 2)), requires_grad=True)
    with engine.Tape():
        out = a @ b
        np.testing.assert_array_equal(out.data, np.zeros((3, 2)))
        out.sum().backward()


# --- Pool reuse --------------------------------------------------------------------------------

def test_a_stale_pool_reference_as_operand_gives_the_right_result(engine):
    w_values = np.array([[1, 2], [3, 4]], np.float32)
    w2_values = np.array([[1, 0.5], [1, -2]], np.float32)
    w = tensor(engine, w_values, requires_grad=True)
    w2 = tensor(engine, w2_values, requires_grad=True)
    with engine.Tape():
        h = w * 1.0
        h.backward()                   # the reset makes h's slot the next one to hand out
        left = h @ w2
        right = w2 @ h
        later = (left + right) * 1.0   # later outputs must not land in h either
        np.testing.assert_allclose(left.data, w_values @ w2_values)
        np.testing.assert_allclose(right.data, w2_values @ w_values)
        np.testing.assert_allclose(later.data, w_values @ w2_values + w2_values @ w_values)
        np.testing.assert_array_equal(h.data, w_values)
        w2.grad[:] = 0
        later.sum().backward()
        ones = np.ones((2, 2))
        np.testing.assert_allclose(w2.grad, w_values.T @ ones + ones @ w_values.T)

        rows = tensor(engine, np.arange(6).reshape(2, 3), requires_grad=True) * 1.0
        rows.sum().backward()
        flipped = rows.T
        assert flipped.shape == [3, 2]
        np.testing.assert_array_equal(flipped.data, np.arange(6).reshape(2, 3).T)


def test_a_refused_allocation_changes_nothing(engine):
    tape = engine.Tape()
    kept = tape.alloc_tensor([3], False)
    kept.data[:] = [1, 2, 3]
    tape.reset()
    for shape in ([-1], [2 ** 40, 2 ** 40]):
        with pytest.raises(ValueError):
            tape.alloc_tensor(shape, True)
        assert kept.requires_grad is False and kept.shape == [3]
        np.testing.assert_array_equal(kept.data, [1, 2, 3])
    assert tape.alloc_tensor([3], True) is kept


# --- Buffers of subclasses ----------------------------------------------------------------------

FLAGS = [0, inspect.BufferFlags.FORMAT, inspect.BufferFlags.ND, inspect.BufferFlags.STRIDES,
         inspect.BufferFlags.FULL_RO, inspect.BufferFlags.RECORDS]


def describe(view):
    return view.format, view.itemsize, view.shape, view.strides, view.readonly, view.tobytes()


@pytest.mark.parametrize("flags", FLAGS)
def test_subclasses_and_dunder_buffer_export_what_memoryview_exports(engine, flags):
    class Sub(engine.Tensor):
        pass

    values = np.arange(6, dtype=np.float32).reshape(2, 3)
    plain, sub = engine.Tensor(values), Sub(values)
    expected = describe(plain.__buffer__(flags))
    assert describe(sub.__buffer__(flags)) == expected
    assert describe(memoryview(sub)) == describe(memoryview(plain))
    np.testing.assert_array_equal(np.asarray(sub), values)
    np.testing.assert_array_equal(engine.Tensor(sub).data, values)


# --- Models and the compiled loop ----------------------------------------------------------------

def test_a_python_forward_may_let_the_current_tape_go():
    process = run_child("""
        class Switching(e.Module):
            def __init__(self):
                super().__init__()
                self.fc = self.register_module("fc", e.DenseLayer(2, 2))
            def forward(self, x):
                with e.Tape():   # its exit leaves the thread without the tape it started on
                    pass
                return self.fc(x)
        model = Switching()
        out = model(e.Tensor(np.ones((3, 2), np.float32)))
        inner = e.Module()
        inner.register_module("m", model)
        print(out.shape, model.predict(e.Tensor(np.ones((3, 2), np.float32))).shape)
    """)
    assert_clean_exit(process, ["[3,", "2]", "[3,", "2]"])


def test_parameters_keep_their_layer_alive(engine):
    engine.set_seed(2)
    parameters = engine.DenseLayer(64, 64).parameters()
    expected = [p.data.copy() for p in parameters]
    gc.collect()
    for _ in range(20):
        engine.Tensor(np.full((64, 64), 1e6, np.float32))
    for p, values in zip(parameters, expected):
        np.testing.assert_array_equal(p.data, values)
        p.grad[:] = 1.0
    optimizer = engine.SGD(0.5)
    optimizer.set_parameters(parameters)
    optimizer.step()
    np.testing.assert_allclose(parameters[0].data, expected[0] - np.float32(0.5))


def test_checkpoint_calls_are_refused_while_the_graph_runs(engine, tmp_path):
    # The guard that keeps a checkpoint load from replacing the optimizer state a loop steps with,
    # shown deterministically from inside the traced forward.
    base = str(tmp_path / "ckpt")
    seen = []

    class Probing(engine.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", engine.DenseLayer(4, 2))

        def forward(self, x):
            for call in (graph.save_checkpoint, graph.load_checkpoint):
                try:
                    call(base)
                    seen.append("accepted")
                except RuntimeError as error:
                    seen.append("refused" if "already running" in str(error) else str(error))
            return self.fc(x)

    X = np.ones((8, 4), np.float32)
    y = np.eye(2, dtype=np.float32)[[0, 1] * 4]
    graph = engine.JITGraph(Probing(), engine.Adam(0.01), engine.SoftmaxCrossEntropyLoss())
    graph.trace_batch(engine.DataLoader(X, y, 4))
    assert seen == ["refused", "refused"]
    graph.save_checkpoint(base)   # accepted once nothing runs
    graph.load_checkpoint(base)


def test_paths_that_are_not_regular_files_are_refused_by_every_file_call(tmp_path):
    # A folder used to be read as a file of 2^63 bytes (an abort under the sanitizers), a FIFO
    # made a load wait for a writer for ever, and a save replaced either by a regular file.
    process = run_child(f"""
        base = {str(tmp_path)!r}
        os.mkdir(os.path.join(base, "folder"))
        os.mkfifo(os.path.join(base, "fifo"))
        os.symlink("folder", os.path.join(base, "link"))
        # checkpoint pairs with one such path each
        os.mkdir(os.path.join(base, "a.weights.vqn"))
        os.mkfifo(os.path.join(base, "b.opt.vqn"))
        model = e.Module()
        model.register_module("fc", e.DenseLayer(2, 2))
        graph = e.JITGraph(e.DenseLayer(2, 2), e.Adam(0.01), e.MSELoss())
        calls = [(call, os.path.join(base, name), os.path.join(base, name))
                 for call in (model.load_weights, model.save_weights)
                 for name in ("folder", "fifo", "link")]
        calls += [(model.load_weights, "/dev/zero", "/dev/zero")]
        calls += [(call, os.path.join(base, pair), os.path.join(base, pair + suffix))
                  for call in (graph.load_checkpoint, graph.save_checkpoint)
                  for pair, suffix in (("a", ".weights.vqn"), ("b", ".opt.vqn"))]
        for call, argument, refused in calls:
            try:
                call(argument)
                print("accepted")
            except RuntimeError as error:
                print("refused" if str(error) == "Not a regular file: " + refused else error)
        print(sorted(os.listdir(base)) == ["a.weights.vqn", "b.opt.vqn", "fifo", "folder", "link"])
    """)
    assert_clean_exit(process, ["refused"] * 11 + ["True"])


# --- Paths, permissions and other users -----------------------------------------------------------

def test_every_file_call_refuses_a_path_with_a_nul_byte(engine, tmp_path):
    # The system calls read a path only up to the NUL: "w\0.vqn" would be the file "w".
    cut = tmp_path / "w"
    cut.write_bytes(b"kept")
    model = engine.Module()
    model.register_module("fc", engine.DenseLayer(2, 2))
    graph = engine.JITGraph(model, engine.Adam(0.01), engine.MSELoss())
    path = str(cut) + "\0.vqn"
    for call in (model.save_weights, model.load_weights, graph.save_checkpoint,
                 graph.load_checkpoint):
        with pytest.raises(ValueError) as refused:
            call(path)
        assert str(refused.value) == "Path contains a NUL byte: " + str(cut) + "\\0.vqn"
    assert cut.read_bytes() == b"kept"
    assert [p.name for p in tmp_path.iterdir()] == ["w"]


OTHER_USERS = """
    import json, shutil, stat, tempfile
    CALLER, OTHER, GROUP = 4242, 4343, 4444
    top = tempfile.mkdtemp()          # in /tmp, which every user can reach
    os.chmod(top, 0o755)
    folder = os.path.join(top, "callers")
    os.mkdir(folder)
    os.chown(folder, CALLER, CALLER)
    model = e.Module()
    model.register_module("fc", e.DenseLayer(2, 2))
    graph = e.JITGraph(model, e.Adam(0.01), e.MSELoss())

    def place(name, owner, group, mode):
        path = os.path.join(folder, name)
        with open(path, "wb") as file:
            file.write(b"old")
        os.chown(path, owner, group)
        os.chmod(path, mode)
        return path

    def attempt(call):
        try:
            call()
            return "saved"
        except RuntimeError as error:
            return str(error).replace(folder + "/", "").replace(top + "/", "")

    def outcome(result):
        files = {}
        for name in sorted(os.listdir(folder)):
            status = os.stat(os.path.join(folder, name))
            with open(os.path.join(folder, name), "rb") as file:
                old = file.read() == b"old"
            files[name] = [status.st_uid, status.st_gid, oct(stat.S_IMODE(status.st_mode)), old]
        return [result, files]

    def as_caller(call):
        # In a child of its own, as an unprivileged user that belongs to GROUP.
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read)
                os.setgroups([GROUP])
                os.setgid(CALLER)
                os.setuid(CALLER)
                os.write(write, attempt(call).encode())
            finally:
                os._exit(0)
        os.close(write)
        with os.fdopen(read) as pipe:
            result = pipe.read()
        os.waitpid(pid, 0)
        return result

    def clear():
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))

    results = {}
    for name, owner, group, mode in [("read_only", CALLER, CALLER, 0o444),
                                     ("theirs", OTHER, OTHER, 0o644),
                                     ("group_writable", OTHER, GROUP, 0o664)]:
        path = place(name, owner, group, mode)
        results[name] = outcome(as_caller(lambda: model.save_weights(path)))
        clear()
    for name, mode in [("checkpoint_read_only", 0o444), ("checkpoint_write_only", 0o620)]:
        place("run.weights.vqn", CALLER if mode == 0o444 else OTHER, GROUP, mode)
        place("run.opt.vqn", CALLER, GROUP, 0o644)
        base = os.path.join(folder, "run")
        results[name] = outcome(as_caller(lambda: graph.save_checkpoint(base)))
        clear()
    # Another user's link to a folder, in a sticky folder that anyone may write to.
    shared, elsewhere = os.path.join(top, "shared"), os.path.join(top, "elsewhere")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    os.mkdir(elsewhere)
    os.chmod(elsewhere, 0o777)
    os.symlink(elsewhere, os.path.join(shared, "run"))
    os.lchown(os.path.join(shared, "run"), OTHER, OTHER)
    path = os.path.join(shared, "run", "w.vqn")
    results["their_link_in_a_sticky_folder"] = [as_caller(lambda: model.save_weights(path)),
                                                os.listdir(elsewhere)]
    path = place("users_private", CALLER, GROUP, 0o600)
    results["root_replacing_a_users_file"] = outcome(attempt(lambda: model.save_weights(path)))
    shutil.rmtree(top)
    print(json.dumps(results))
"""


def test_saves_respect_the_files_and_links_of_other_users():
    """As an unprivileged user: a file is replaced only where an open for writing would succeed,
    keeps what it may of its owner and group, and another user's link does not steer the save."""
    if os.geteuid() != 0:
        pytest.skip("acting as other users needs root")
    process = run_child(OTHER_USERS)
    assert_clean_exit(process)
    results = json.loads(process.stdout)
    caller, other, group = 4242, 4343, 4444
    assert results == {
        # Files the caller could not open for writing are refused before anything is written.
        "read_only": ["Cannot open file for writing: read_only",
                      {"read_only": [caller, caller, "0o444", True]}],
        "theirs": ["Cannot open file for writing: theirs",
                   {"theirs": [other, other, "0o644", True]}],
        # Replaced: the caller may keep the group, which it belongs to, but not the owner.
        "group_writable": ["saved", {"group_writable": [caller, group, "0o664", False]}],
        "checkpoint_read_only": ["Cannot open file for writing: run.weights.vqn",
                                 {"run.opt.vqn": [caller, group, "0o644", True],
                                  "run.weights.vqn": [caller, group, "0o444", True]}],
        # A file that can be neither linked nor copied aside is not replaced: the pair could
        # not be put back if the second rename failed.
        "checkpoint_write_only": ["Cannot write file: run.weights.vqn",
                                  {"run.opt.vqn": [caller, group, "0o644", True],
                                   "run.weights.vqn": [other, group, "0o620", True]}],
        # The save does not go where another user's link leads.
        "their_link_in_a_sticky_folder": ["Cannot open file for writing: shared/run/w.vqn", []],
        # Root keeps a user's private file theirs.
        "root_replacing_a_users_file": ["saved",
                                        {"users_private": [caller, group, "0o600", False]}],
    }
