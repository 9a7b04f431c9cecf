"""set_seed, no_grad, Tape as a context manager and its allocations, Tensor.backward (also at
interpreter exit while it runs without the GIL) and Python subclasses of Op."""
import threading

import numpy as np
import pytest

from conftest import assert_clean_exit, assert_documented, run_child


def tensor(engine, values, requires_grad=False):
    t = engine.Tensor(np.asarray(values, dtype=np.float32))
    t.requires_grad = requires_grad
    return t


def clear_current_tape(engine):
    """Leaves the calling thread without a current tape."""
    with engine.Tape():
        pass


def is_recorded(result):
    return result.requires_grad


def test_context_managers_bind_what_they_should(engine):
    with engine.no_grad() as guard:
        assert guard is None
    with engine.Tape() as tape:
        assert isinstance(tape, engine.Tape)


def test_no_grad_turns_recording_off_and_back_on(engine):
    w = tensor(engine, [1, 2], requires_grad=True)
    with engine.Tape() as tape:
        with engine.no_grad():
            with engine.no_grad():
                assert not is_recorded(w * 2.0)
                assert tape.record_ops is False
            assert tape.record_ops is False
        assert tape.record_ops is True
        assert is_recorded(w * 2.0)


def test_no_grad_without_a_current_tape_changes_nothing(engine):
    clear_current_tape(engine)
    w = tensor(engine, [1, 2], requires_grad=True)
    with engine.no_grad():
        y = w * 2.0     # creates and records on the thread's default tape
    assert is_recorded(y)
    y.backward()
    np.testing.assert_array_equal(w.grad, [2, 2])


def test_tape_inside_no_grad_records_and_leaves_no_current_tape(engine):
    w = tensor(engine, [1, 2], requires_grad=True)
    with engine.Tape() as outer:
        with engine.no_grad():
            with engine.Tape():
                assert is_recorded(w * 2.0)
        assert outer.record_ops is False   # the guard found no tape to give its flag back to


def test_nested_tapes_do_not_restore_the_outer_one(engine):
    w = tensor(engine, [1, 2], requires_grad=True)
    with engine.Tape() as outer:
        with engine.Tape():
            pass
        y = (w * 3.0).sum()   # goes to a new default tape, not to `outer`
        outer.backward()
        assert not w.grad.any()
        y.backward()
        np.testing.assert_array_equal(w.grad, [3, 3])


def test_non_recording_tape(engine):
    w = tensor(engine, [1, 2], requires_grad=True)
    with engine.Tape(False) as tape:
        assert not is_recorded(w * 2.0)
        assert tape.alloc_tensor([2, 2]).requires_grad is False


def test_pool_tensors_are_handed_out_again_after_reset(engine):
    tape = engine.Tape()
    first = tape.alloc_tensor([2, 3])
    assert first.requires_grad is True and first.shape == [2, 3]
    tape.reset()
    again = tape.alloc_tensor([4])
    assert again is first and first.shape == [4]
    pushed = tape.push_tensor(tensor(engine, [7, 8]), requires_grad=False)
    np.testing.assert_array_equal(pushed.data, [7, 8])
    assert pushed.requires_grad is False
    with pytest.raises(TypeError):
        tape.push_tensor(None)


def test_tape_exit_takes_three_arguments(engine):
    tape = engine.Tape()
    tape.__enter__()
    with pytest.raises(TypeError):
        tape.__exit__()
    tape.__exit__(None, None, None)


def test_backward_seeds_walks_and_resets(engine):
    x = tensor(engine, [1, 2, 3])
    w = tensor(engine, [4, 5, 6], requires_grad=True)
    with engine.Tape():
        y = x * w
        y.backward()                 # seeded with ones: the gradient of y.sum()
        np.testing.assert_array_equal(w.grad, [1, 2, 3])
        assert not x.grad.any()
        y.backward()                 # the tape was reset: only y's own gradient is set
        np.testing.assert_array_equal(w.grad, [1, 2, 3])
        np.testing.assert_array_equal(y.grad, [1, 1, 1])


def test_retained_graph_accumulates_again(engine):
    w = tensor(engine, [1, 2], requires_grad=True)
    with engine.Tape():
        s = (w * w).sum()
        s.backward(retain_graph=True)
        np.testing.assert_array_equal(w.grad, [2, 4])
        s.backward(retain_graph=True)   # the product's gradient still holds the first pass
        np.testing.assert_array_equal(w.grad, [6, 12])
        s.backward()


def test_backward_refuses_tensors_without_gradients(engine):
    with engine.Tape():
        with pytest.raises(RuntimeError, match=r"^Cannot call backward\(\) on a tensor that does not require grad\.$"):
            tensor(engine, [1.0]).backward()


def test_each_thread_records_on_its_own_default_tape(engine):
    w = tensor(engine, [1, 2], requires_grad=True)
    errors = []

    def work():
        try:
            (w * 5.0).sum().backward()
        except Exception as error:  # surfaced below
            errors.append(error)

    with engine.Tape() as main_tape:
        (w * 1.0).sum()              # recorded on the main thread's tape only
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        assert not errors
        np.testing.assert_array_equal(w.grad, [5, 5])
        main_tape.reset()


@pytest.mark.parametrize("method", ["forward", "backward"])
def test_op_without_override_is_pure(engine, method):
    with pytest.raises(RuntimeError) as raised:
        getattr(engine.Op(), method)()
    assert str(raised.value) == f'Tried to call pure virtual function "velquor::nn::autograd::Op::{method}"'


def test_python_op_subclasses(engine):
    calls = []

    class Doubler(engine.Op):
        def forward(self):
            calls.append("forward")
            return 42

        def backward(self):
            raise KeyError("from python")

    op = Doubler()
    assert engine.Op.forward(op) is None
    assert calls == ["forward"]
    with pytest.raises(KeyError, match="from python"):
        engine.Op.backward(op)

    class CallsBase(engine.Op):
        def forward(self):
            engine.Op.forward(self)

    with pytest.raises(RuntimeError, match="pure virtual"):
        CallsBase().forward()

    class ForgetsInit(engine.Op):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        ForgetsInit()


@pytest.mark.parametrize("seed", [0, 4294967295, True])
def test_set_seed_accepts_unsigned_32_bit_values(engine, seed):
    assert engine.set_seed(seed) is None


@pytest.mark.parametrize("seed", [-1, 4294967296, 1.0, "1"])
def test_set_seed_refuses_everything_else(engine, seed):
    with pytest.raises(TypeError):
        engine.set_seed(seed)


def test_set_seed_documentation(engine):
    assert engine.set_seed.__doc__.endswith(
        "Seed the shared RNGs to make initialization, shuffling, and dropout repeatable.\n")


@pytest.mark.parametrize("name, member, doc", [
    ("no_grad", None, "Context-manager that disables gradient calculation."),
    ("Tape", None, "Context manager for recording operations for autograd."),
    ("Op", None, "Base interface for a differentiable primitive."),
    ("Tensor", "backward", "backward(self: _engine.Tensor, retain_graph: bool = False) -> None\n\n"
                           "Computes the gradient of current tensor w.r.t. graph leaves."),
    ("Tape", "__enter__", "__enter__(self: _engine.Tape) -> _engine.Tape"),
    ("Tape", "alloc_tensor",
     "alloc_tensor(self: _engine.Tape, shape: collections.abc.Sequence[typing.SupportsInt | "
     "typing.SupportsIndex], requires_grad: bool = True) -> _engine.Tensor\n\n"
     "Allocate a zeroed tensor from the tape's memory pool."),
    ("Tape", "push_tensor",
     "push_tensor(self: _engine.Tape, data: _engine.Tensor, requires_grad: bool = True) -> "
     "_engine.Tensor\n\nPush an existing tensor onto the tape, copying its data."),
])
def test_documentation(engine, name, member, doc):
    assert_documented(engine, name, member, doc)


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
