"""What recorded operations and pool tensors point to stays alive as long as it may be used:
operands owned by Python are held by the tape that recorded them until it resets, pool tensors
keep their tape alive, and a tape that is current cannot disappear."""
import gc
import os
import weakref

import numpy as np
import pytest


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
