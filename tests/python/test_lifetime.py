"""What recorded operations and pool tensors point to stays alive as long as it may be used:
operands owned by Python are held by the tape that recorded them until it resets, pool tensors
keep their tape alive, and a tape that is current cannot disappear, through finalizers, ending
threads, reference cycles and layers dropped while recorded. Programs that would kill the
interpreter if the engine failed run in a child interpreter."""
import concurrent.futures
import gc
import os
import subprocess
import textwrap
import weakref

import numpy as np
import pytest

from conftest import (QUEUING_PREDICTS, assert_clean_exit, decayed_weight,
                      forks_beside_allocating_threads, run_child)


def tensor(engine, values, requires_grad=False):
    t = engine.Tensor(np.asarray(values, dtype=np.float32))
    t.requires_grad = requires_grad
    return t


@pytest.fixture
def operands(engine):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((4, 3)).astype(np.float32)
    w = rng.standard_normal((3, 2)).astype(np.float32)
    g = rng.standard_normal((4, 2)).astype(np.float32)
    return x, w, g


def expected_w_grad(x, g):
    return x.astype(np.float64).T @ g.astype(np.float64)


def churn(engine):
    """Allocates and frees tensors of the sizes a freed operand had, so that reading freed
    memory would show other values."""
    for _ in range(20):
        engine.Tensor(np.full((4, 2), 1e6, np.float32))
    gc.collect()


@pytest.mark.parametrize("in_tape_block", [True, False])
@pytest.mark.parametrize("form", ["temporary right", "temporary left", "float32 array"])
def test_temporary_operands_give_the_right_gradient(engine, operands, form, in_tape_block):
    x_values, w_values, g_values = operands
    x = tensor(engine, x_values)
    w = tensor(engine, w_values, requires_grad=True)

    def record():
        if form == "temporary right":
            y = (x @ w) * engine.Tensor(g_values)
        elif form == "temporary left":
            y = engine.Tensor(g_values) * (x @ w)
        else:
            y = (x @ w) * g_values
        churn(engine)
        y.sum().backward()

    if in_tape_block:
        with engine.Tape():
            record()
    else:
        record()
    np.testing.assert_allclose(w.grad, expected_w_grad(x_values, g_values), rtol=1e-5, atol=1e-5)


def test_operands_are_released_when_the_tape_resets(engine, operands):
    x_values, w_values, g_values = operands
    w = tensor(engine, w_values, requires_grad=True)
    with engine.Tape() as tape:
        g = engine.Tensor(g_values)
        x = engine.Tensor(x_values)
        alive = [weakref.ref(g), weakref.ref(x)]
        loss = ((x @ w) * g).sum()
        del g, x
        gc.collect()
        assert all(ref() is not None for ref in alive)
        loss.backward(retain_graph=True)
        assert all(ref() is not None for ref in alive)
        # The second pass runs the same operations again, through intermediate gradients that
        # still hold the first pass: the product's gradient is 3g then, so w's total is 4x'g.
        loss.backward(retain_graph=True)
        np.testing.assert_allclose(w.grad, 4 * expected_w_grad(x_values, g_values), rtol=1e-5, atol=1e-4)
        loss.backward()
        gc.collect()
        assert all(ref() is None for ref in alive)

        h = engine.Tensor(g_values)
        ref = weakref.ref(h)
        (w * 2.0).sum()
        (tensor(engine, np.ones((4, 2)), requires_grad=True) * h)
        del h
        tape.reset()
        gc.collect()
        assert ref() is None


def test_operands_are_released_when_the_tape_is_destroyed(engine):
    tape = engine.Tape()
    operand = tensor(engine, [1, 2], requires_grad=True)
    ref = weakref.ref(operand)
    tape.__enter__()
    operand * 2.0
    tape.__exit__(None, None, None)
    del operand
    gc.collect()
    assert ref() is not None
    del tape
    gc.collect()
    assert ref() is None


def test_unrecorded_calls_hold_nothing(engine):
    with engine.Tape():
        operand = tensor(engine, [1, 2])
        ref = weakref.ref(operand)
        operand * 2.0 + operand
        del operand
        gc.collect()
        assert ref() is None


def test_pool_tensor_references_keep_their_tape_alive(engine):
    tape = engine.Tape()
    tape_ref = weakref.ref(tape)
    allocated = tape.alloc_tensor([3])
    pushed = tape.push_tensor(tensor(engine, [1, 2, 3]))
    with tape:
        result = pushed * 2.0
    view = result.data
    del tape
    gc.collect()
    assert tape_ref() is not None
    allocated.data[:] = 5.0
    np.testing.assert_array_equal(view, [2, 4, 6])
    del allocated, pushed, result
    gc.collect()
    assert tape_ref() is not None   # the view's base is a pool tensor's object
    del view
    gc.collect()
    assert tape_ref() is None


def test_a_current_tape_outlives_its_last_python_reference(engine):
    w = tensor(engine, [1, 2], requires_grad=True)
    operand = tensor(engine, [3, 4])
    operand_ref = weakref.ref(operand)
    tape = engine.Tape()
    tape.__enter__()
    w * operand                 # held by the tape, which only the thread keeps now
    del tape, operand
    gc.collect()
    assert operand_ref() is not None
    (w * 4.0).sum().backward()
    np.testing.assert_array_equal(w.grad, [4, 4])
    assert operand_ref() is None   # released by the reset
    later = tensor(engine, [5, 6])
    later_ref = weakref.ref(later)
    w * later
    del later
    gc.collect()
    assert later_ref() is not None
    engine.Tape().__exit__(None, None, None)   # the tape stops being current, and goes
    gc.collect()
    assert later_ref() is None


def test_operands_from_another_tape_keep_that_tape_alive(engine):
    w = tensor(engine, [1, 2], requires_grad=True)
    with engine.Tape() as first:
        hidden = w * 3.0
    first_ref = weakref.ref(first)
    with engine.Tape():
        total = (hidden * 2.0).sum()
        del first, hidden
        gc.collect()
        assert first_ref() is not None
        total.backward()
    del total
    gc.collect()
    assert first_ref() is None
    np.testing.assert_array_equal(w.grad, [0, 0])   # the first tape was never walked


def test_a_view_survives_the_pool_handing_its_tensor_out_with_another_shape(engine):
    w = tensor(engine, np.arange(6).reshape(2, 3), requires_grad=True)
    with engine.Tape():
        first = w * 1.0
        view = first.data
        first.sum().backward()               # resets: the pool slot is free again
        wide = tensor(engine, np.ones(50), requires_grad=True) + 1.0
        assert wide is first and wide.shape == [50]
        view[:] += 1.0
        np.testing.assert_array_equal(view, np.arange(6).reshape(2, 3) + 1)
        np.testing.assert_array_equal(wide.data, np.full(50, 2.0))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_record_backward_cycles_keep_memory_flat(engine, operands):
    x_values, w_values, g_values = operands
    x = tensor(engine, x_values)
    w = tensor(engine, w_values, requires_grad=True)

    def cycle():
        (((x @ w) * engine.Tensor(g_values)) + g_values).sum().backward()

    with engine.Tape():
        for _ in range(200):
            cycle()
        gc.collect()
        objects, resident = len(gc.get_objects()), resident_bytes()
        for _ in range(1000):
            cycle()
        gc.collect()
        assert len(gc.get_objects()) <= objects + 10
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # its quarantine keeps freed memory
            assert resident_bytes() - resident < 1 << 20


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


def run_ending_threads(shape, measure):
    """Runs in a child interpreter `measure`, code that may start threads with run_threads(count),
    each leaving an operand of `shape` recorded on its default tape and ending at once, and that
    compares resident() with `before`, taken after a first round of threads."""
    return run_child(textwrap.dedent(f"""
        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * 4096
        w = leaf(np.ones({shape}))
        operand_refs = []
        def body():
            operand = e.Tensor(np.ones({shape}, np.float32))
            operand_refs.append(weakref.ref(operand))
            (w * operand).sum()   # left recorded on the thread's default tape
        def run_threads(count):
            for _ in range(count):
                thread = threading.Thread(target=body)
                thread.start()
                thread.join()
        run_threads(20)
        gc.collect()
        before = resident()
    """) + textwrap.dedent(measure))


def test_a_thread_gives_its_default_tape_and_what_it_holds_back_when_it_ends():
    process = run_ending_threads((64, 64), """
        import time
        run_threads(300)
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


def test_ending_threads_give_their_tensors_back_while_the_main_thread_waits_in_join():
    # The main thread runs no Python while the threads end, so nothing that waits for it is
    # given back: each thread's operand (1 MiB) must go as its thread ends.
    process = run_ending_threads((256, 1024), """
        seen = []
        def launch():
            run_threads(300)
            seen.append(sum(ref() is not None for ref in operand_refs))
            seen.append((resident() - before) // 2**20)
        launcher = threading.Thread(target=launch)
        launcher.start()
        launcher.join()
        print(*seen)
    """)
    assert_clean_exit(process)
    alive, growth_mib = map(int, process.stdout.split())
    assert alive == 0
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):   # ASan keeps freed memory
        assert growth_mib < 64


# The predicting threads queue owners, and a thread may hold the queue's lock at a fork.
FORKS_BESIDE_RELEASES = QUEUING_PREDICTS + """
    import time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)    # fork() in a multi-threaded process
    for _ in range(6):
        threading.Thread(target=predict_for_ever, daemon=True).start()
    running, hung = set(), 0
    def reap(deadline):
        global hung
        while running and time.monotonic() < deadline:
            for pid in list(running):
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    running.discard(pid)
            time.sleep(0.001)
        for pid in running:                       # still waiting for the lock after 10 s
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
        running.clear()
    for i in range({forks}):
        pid = os.fork()
        if pid == 0:
            OwnResult().predict(ones)
            os._exit(0)
        running.add(pid)
        if len(running) >= 16:
            reap(time.monotonic() + 10)
    reap(time.monotonic() + 10)
    print(hung)
"""


@forks_beside_allocating_threads
def test_children_forked_beside_threads_that_queue_owners_give_theirs_back():
    process = run_child(FORKS_BESIDE_RELEASES.format(forks=2000))
    assert_clean_exit(process, ["0"])


def test_a_child_that_hangs_fails_at_its_timeout():
    # What the fork tests rely on to see a child that waits for ever.
    with pytest.raises(subprocess.TimeoutExpired):
        run_child("import time; time.sleep(30)", timeout=3)


# What a daemon thread repeats while the interpreter exits: each call runs Python code from native
# code (a trampoline, with or without the GIL held by its caller, or a finalizer run where the
# engine lets a Python object go) or takes the GIL back.
DAEMON_LOOPS = {
    "module call": "net(x)",
    "module call with an array": "net(a)",
    "predict with a Python forward": "net.predict(a)",
    "trace_batch with a Python forward": "loader.reset(); graph.trace_batch(loader)",
    "Op forward and backward": "e.Op.forward(op); e.Op.backward(op)",
    "finalizer of a forward's argument": "finalizing.predict(a)",
    "finalizer of an operand a tape gives back":
        "with e.Tape(): (w * finalized(a)).sum().backward()",
}


@pytest.mark.parametrize("loop", DAEMON_LOOPS.values(), ids=DAEMON_LOOPS.keys())
def test_the_interpreter_exits_normally_while_a_daemon_thread_runs_python_from_native_code(loop):
    code = f"""
        import time
        class Net(e.Module):
            def __init__(self):
                super().__init__()
                self.fc = self.register_module("fc", e.DenseLayer(4, 4))
            def forward(self, x):
                for _ in range(50):
                    x = self.fc(x)
                return x
        class Counting(e.Op):
            count = 0
            def forward(self):
                for _ in range(50):
                    self.count += 1
            def backward(self):
                for _ in range(50):
                    self.count -= 1
        def spin():
            total = 0
            for i in range(100_000):
                total += i
        class Finalizing(Net):
            def forward(self, x):
                weakref.finalize(x, spin)
                return super().forward(x)
        def finalized(values):
            t = e.Tensor(values)
            weakref.finalize(t, spin)
            return t
        x = e.Tensor(np.ones((2, 4), np.float32))
        a = np.ones((2, 4), np.float32)
        w = leaf(a)
        looping = threading.Event()
        def serve():
            net, finalizing, op = Net(), Finalizing(), Counting()
            loader = e.DataLoader(x, x, 2)
            graph = e.JITGraph(net, e.SGD(), e.MSELoss())
            with e.no_grad():
                while True:
                    {loop}
                    looping.set()
        threading.Thread(target=serve, daemon=True).start()
        looping.wait()
        time.sleep(0.1)
    """
    with concurrent.futures.ThreadPoolExecutor(3) as pool:   # a fault shows in most runs
        processes = list(pool.map(lambda _: run_child(code), range(3)))
    for process in processes:
        assert_clean_exit(process, expected_output=[])
        assert not process.stderr, process.stderr.decode()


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


def leaf(engine, values):
    t = engine.Tensor(np.asarray(values, dtype=np.float32))
    t.requires_grad = True
    return t


def churn_with_layers(engine):
    gc.collect()
    junk = [engine.Tensor(np.full((4, 3), 1e6, np.float32)) for _ in range(200)]
    junk += [engine.DenseLayer(3, 2) for _ in range(50)]
    del junk
    gc.collect()


def test_recorded_layers_keep_their_inputs_and_themselves_alive(engine):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((4, 3)).astype(np.float32)
    seed = rng.standard_normal((4, 1)).astype(np.float32)
    layer = engine.DenseLayer(3, 2)
    with engine.Tape():
        hidden = layer(x)                               # a converted array as input
        second = engine.DenseLayer(2, 1)
        w2 = np.array(second.parameters()[0].data, dtype=np.float64)
        out = second(hidden)
        del second                                      # now a temporary layer
        total = out * leaf(engine, seed)
        del hidden, out
        churn_with_layers(engine)
        total.backward()
    weight_grad = np.array(layer.parameters()[0].grad, dtype=np.float64)
    np.testing.assert_allclose(weight_grad, x.astype(np.float64).T @ (seed @ w2.T),
                               rtol=1e-5, atol=1e-6)


def test_gradients_survive_dropped_inputs_layers_and_churn(engine):
    rng = np.random.default_rng(4)
    x_values = rng.standard_normal((4, 3)).astype(np.float32)
    x = leaf(engine, x_values)
    first = engine.DenseLayer(3, 2)
    w1, b1 = (np.array(p.data, dtype=np.float64) for p in first.parameters())
    with engine.Tape():
        hidden = first(x)
        second = engine.DenseLayer(2, 1)
        w2 = np.array(second.parameters()[0].data, dtype=np.float64)
        out = second(engine.ReLULayer()(hidden))
        del first, second, hidden
        churn_with_layers(engine)
        out.backward()
    h = x_values.astype(np.float64) @ w1 + b1
    expected = ((h > 0) * w2.T) @ w1.T
    np.testing.assert_allclose(x.grad, expected, rtol=1e-5, atol=1e-6)


class LazyParameters:
    """A parameter list computed on each read: every item is a new `decayed_weight` that only the
    reader holds. `made` has weak references to what it made."""

    def __init__(self, engine, count):
        self.engine, self.count, self.made = engine, count, []

    def __len__(self):
        return self.count

    def __getitem__(self, index):
        if index >= self.count:
            raise IndexError(index)
        weight = decayed_weight(self.engine)
        self.made.append(weakref.ref(weight))
        return weight


def bound_and_stepped(engine, form):
    lazy = LazyParameters(engine, 2)
    made = lazy.made
    optimizer = engine.SGD(0.5)
    optimizer.set_parameters(form(lazy))
    del lazy
    gc.collect()
    churn(engine)
    optimizer.step()
    optimizer.zero_grad()
    optimizer.step()
    tensors = [ref() for ref in made]
    assert None not in tensors, "the optimizer let a bound tensor go"
    outcome = [(t.data.tolist(), t.grad.tolist()) for t in tensors]
    del tensors
    optimizer.set_parameters([])
    gc.collect()
    assert [ref() for ref in made] == [None, None], "an unbound tensor was kept"
    return outcome


def penalised(engine, form):
    return engine.L2Regularizer(0.5).apply(form(LazyParameters(engine, 2)))


# Calls that use the tensors of a list argument, with the argument that `form` makes of a
# LazyParameters, and what they did with them.
LAZY_LIST_CALLS = {
    "Optimizer.set_parameters": bound_and_stepped,
    "Regularizer.apply": penalised,
}


@pytest.mark.parametrize("call", LAZY_LIST_CALLS)
def test_tensors_that_only_a_lazy_sequence_argument_made_live_as_long_as_they_are_used(engine,
                                                                                       call):
    assert LAZY_LIST_CALLS[call](engine, lambda lazy: lazy) == LAZY_LIST_CALLS[call](engine, list)
