"""Tensor operators: values and gradients against float64 NumPy, the choice between recording on
the tape and computing directly, the errors, IEEE corner values, the in-place operators, products
with an empty inner dimension and products in a forked child."""
import contextlib
import operator
import re
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from conftest import assert_clean_exit, run_child


class Ref(np.ndarray):
    """float64 array that answers the engine's method names, so one lambda drives both sides."""

    def exp(self):
        return np.exp(self)

    def log(self):
        return np.log(self)

    def relu(self):
        return np.maximum(self, 0.0)


def ref(values):
    return np.array(values, dtype=np.float64).view(Ref)


def draw(rng, shape, kind):
    """float32 inputs; 'nonzero' keeps divisors and ReLU inputs at least 0.5 away from 0."""
    if kind == "any":
        values = rng.uniform(-2.0, 2.0, shape)
    elif kind == "nonzero":
        values = rng.uniform(0.5, 2.0, shape) * rng.choice([-1.0, 1.0], shape)
    else:  # positive
        values = rng.uniform(0.5, 2.0, shape)
    return values.astype(np.float32)


def numeric_grad(fn, arrays, k, h=1e-6):
    """Central differences of sum(fn(...)) in float64 with respect to input k."""
    base = [ref(a) for a in arrays]
    grad = np.zeros(arrays[k].shape)
    for index in np.ndindex(grad.shape):
        plus = [b.copy() for b in base]
        minus = [b.copy() for b in base]
        plus[k][index] += h
        minus[k][index] -= h
        grad[index] = (np.sum(fn(*plus)) - np.sum(fn(*minus))) / (2 * h)
    return grad


def case(name, fn, *inputs, tol=1e-6):
    return pytest.param(fn, inputs, tol, id=name)


ELEMENTWISE_SHAPES = [[1], [7], [13], [3, 5], [0], [0, 3]]
BINARY = {
    "a+b": (lambda a, b: a + b, "any"),
    "a-b": (lambda a, b: a - b, "any"),
    "a*b": (lambda a, b: a * b, "any"),
    "a/b": (lambda a, b: a / b, "nonzero"),
}
# Scalars that float32 holds exactly, so the float64 reference uses the same number.
SCALAR = {
    "t+v": (lambda t: t + 2.5, "any"),
    "v+t": (lambda t: 2.5 + t, "any"),
    "t-v": (lambda t: t - 2.5, "any"),
    "v-t": (lambda t: 2.5 - t, "any"),
    "t*v": (lambda t: t * -1.5, "any"),
    "v*t": (lambda t: -1.5 * t, "any"),
    "int*t": (lambda t: 3 * t, "any"),
    "t/v": (lambda t: t / 0.75, "any"),
    "v/t": (lambda t: -1.5 / t, "nonzero"),
}
UNARY = {
    "exp": (lambda t: t.exp(), "any", 1e-5),
    "log": (lambda t: t.log(), "positive", 1e-5),
    "relu": (lambda t: t.relu(), "nonzero", 1e-6),
    "sum": (lambda t: t.sum(), "any", 1e-5),
}

CASES = (
    [case(f"{n}-{s}", fn, (s, kind), (s, kind)) for n, (fn, kind) in BINARY.items()
     for s in ELEMENTWISE_SHAPES]
    + [case(f"{n}-{s}", fn, (s, kind)) for n, (fn, kind) in SCALAR.items()
       for s in ([1], [13], [3, 5], [0])]
    + [case(f"{n}-{s}", fn, (s, kind), tol=tol) for n, (fn, kind, tol) in UNARY.items()
       for s in ([1], [7], [13], [3, 5], [0])]
    + [case(f"mean-{s}", lambda t: t.mean(), (s, "any"), tol=1e-5) for s in ([1], [13], [3, 5])]
    + [case(f"{n}-{s}", fn, (s, "any"))
       for n, fn in (("T", lambda t: t.T), ("transpose", lambda t: t.transpose()))
       for s in ([3, 5], [1, 7], [0, 3])]
    + [case(f"matmul-{sa}@{sb}", lambda a, b: a @ b, (sa, "any"), (sb, "any"), tol=1e-5)
       for sa, sb in (([2, 3], [3, 4]), ([1, 7], [7, 1]), ([5, 1], [1, 6]), ([9, 13], [13, 3]),
                      ([2, 0], [0, 4]), ([3, 0], [0, 4]), ([0, 3], [3, 2]))]
    + [
        case("chain-matmul-relu-exp-mean",
             lambda a, b, c, d: ((a.relu() @ b) * c - 2.0 / d).T.exp().mean() + (d * d).log().sum(),
             ([3, 4], "nonzero"), ([4, 5], "any"), ([3, 5], "any"), ([3, 5], "nonzero"), tol=1e-4),
        case("chain-shared-operand",
             lambda x, y: ((x * x - x / 3.0).transpose() @ (0.5 - y) + 1.0).sum(),
             ([4, 3], "any"), ([4, 2], "any"), tol=1e-4),
    ]
)


@pytest.mark.parametrize("fn, inputs, tol", CASES)
def test_forward_and_gradient_match_float64(engine, fn, inputs, tol):
    rng = np.random.default_rng(20240611)
    arrays = [draw(rng, shape, kind) for shape, kind in inputs]
    expected = np.asarray(fn(*[ref(a) for a in arrays]))
    expected_shape = list(expected.shape) or [1]  # reductions give a one-element tensor
    with engine.Tape():
        tensors = [engine.Tensor(a) for a in arrays]
        for t in tensors:
            t.requires_grad = True
        out = fn(*tensors)
        assert out.shape == expected_shape
        assert out.requires_grad
        np.testing.assert_allclose(out.data, expected.reshape(expected_shape), rtol=tol, atol=tol)
        out.backward()  # a non-scalar output is seeded with ones: the gradient of its sum
    for k, t in enumerate(tensors):
        assert t.grad.shape == arrays[k].shape
        np.testing.assert_allclose(t.grad, numeric_grad(fn, arrays, k), rtol=tol, atol=tol)


# ---------------------------------------------------------------------------------------------
# Recording decision


def fresh_slot(tape, shape):
    """Rewinds `tape` and takes its first pool tensor again (the pool hands its tensors out in
    order after a reset)."""
    tape.reset()
    return tape.alloc_tensor(shape)


DECISION_OPS = {
    "x+w": lambda x, w: x + w,
    "w-v": lambda x, w: w - 2.0,
    "sum": lambda x, w: w.sum(),
    "T": lambda x, w: w.T,
    "x.T@w": lambda x, w: x.T @ w,
}
# context -> (tape record_ops, enter no_grad, w requires grad, expected to record)
DECISION_CONTEXTS = {
    "recording": (True, False, True, True),
    "no-operand-requires-grad": (True, False, False, False),
    "no_grad": (True, True, True, False),
    "Tape(False)": (False, False, True, False),
}


@pytest.mark.parametrize("context", DECISION_CONTEXTS)
@pytest.mark.parametrize("op", DECISION_OPS.values(), ids=DECISION_OPS.keys())
def test_recording_decision(engine, op, context):
    record_ops, in_no_grad, w_requires_grad, records = DECISION_CONTEXTS[context]
    x = engine.Tensor(np.arange(6, dtype=np.float32).reshape(2, 3))
    x.requires_grad = True
    x.grad[...] = 7.0  # a gradient left from before must survive untouched
    x.requires_grad = False
    w = engine.Tensor(np.array([[0.5, -1.0, 2.0], [1.5, 0.25, -0.75]], np.float32))
    w.requires_grad = w_requires_grad
    with engine.Tape(record_ops) as tape:
        with engine.no_grad() if in_no_grad else contextlib.nullcontext():
            y = op(x, w)
        expected = op(ref(x.data), ref(w.data))
        np.testing.assert_allclose(y.data, np.reshape(expected, y.shape), rtol=1e-6)
        assert y.requires_grad is records
        if records:
            y.backward()
            x_values = x.data.copy()
            np.testing.assert_allclose(
                w.grad, numeric_grad(lambda w: op(ref(x_values), w), [w.data], 0), rtol=1e-6)
            np.testing.assert_array_equal(x.grad, np.full((2, 3), 7.0))
            assert fresh_slot(tape, y.shape) is y  # y is the tape's first pool tensor
        else:
            # The direct path takes no pool slot: the next recorded result is the first one.
            tape.record_ops = True
            w.requires_grad = True
            z = w * 1.0
            assert fresh_slot(tape, z.shape) is z
            assert y is not z
            np.testing.assert_allclose(y.data, np.reshape(expected, y.shape), rtol=1e-6)


# ---------------------------------------------------------------------------------------------
# Errors

ELEMENTWISE = {
    "Add": operator.add,
    "Sub": operator.sub,
    "Mul": operator.mul,
    "Div": operator.truediv,
}
IN_PLACE = {"Add": operator.iadd, "Sub": operator.isub, "Mul": operator.imul}


def mismatch(name):
    return f"^{name}Op shape mismatch$"


@pytest.mark.parametrize("shape_b", [[3, 2], [6], [2, 3, 1]], ids=["3x2", "6", "2x3x1"])
@pytest.mark.parametrize("name", ELEMENTWISE)
def test_recording_shape_mismatch_leaves_the_tape_usable(engine, name, shape_b):
    w = engine.Tensor(np.arange(1, 7, dtype=np.float32).reshape(2, 3))
    w.requires_grad = True
    other = engine.Tensor(np.ones(shape_b, np.float32))
    with engine.Tape():
        y = w * 3.0
        with pytest.raises(ValueError, match=mismatch(name)):
            ELEMENTWISE[name](y, other)
        with pytest.raises(ValueError, match=mismatch(name)):
            ELEMENTWISE[name](other, w)  # either operand requiring grad records
        y.sum().backward()
    np.testing.assert_array_equal(w.grad, np.full((2, 3), 3.0))


@pytest.mark.parametrize("shapes", [([2, 3], [3, 2]), ([6], [2, 3]), ([2, 3], [7])],
                         ids=["2x3-3x2", "6-2x3", "2x3-7"])
@pytest.mark.parametrize("name", ELEMENTWISE)
@pytest.mark.parametrize("in_no_grad", [False, True], ids=["plain", "no_grad"])
def test_direct_path_works_over_left_elements_with_left_shape(engine, name, shapes, in_no_grad):
    rng = np.random.default_rng(5)
    a_values = draw(rng, shapes[0], "nonzero")
    b_values = draw(rng, shapes[1], "nonzero")
    a, b = engine.Tensor(a_values), engine.Tensor(b_values)
    a.requires_grad = in_no_grad  # inside no_grad it does not matter
    with engine.Tape(), engine.no_grad() if in_no_grad else contextlib.nullcontext():
        y = ELEMENTWISE[name](a, b)
    assert y.shape == shapes[0] and not y.requires_grad
    n = a_values.size
    expected = ELEMENTWISE[name](a_values.ravel(), b_values.ravel()[:n]).reshape(shapes[0])
    np.testing.assert_array_equal(y.data, expected)


@pytest.mark.parametrize("name", ELEMENTWISE)
def test_direct_path_refuses_a_right_operand_with_fewer_elements(engine, name):
    a = engine.Tensor(np.ones((2, 3), np.float32))
    b = engine.Tensor(np.ones(5, np.float32))
    with engine.Tape(), pytest.raises(ValueError, match=mismatch(name)):
        ELEMENTWISE[name](a, b)


@pytest.mark.parametrize("name", IN_PLACE)
def test_in_place_refuses_an_operand_with_fewer_elements(engine, name):
    t = engine.Tensor(np.array([1.0, 2.0, 3.0], np.float32))
    with pytest.raises(ValueError, match=mismatch(name)):
        IN_PLACE[name](t, engine.Tensor(np.ones(2, np.float32)))
    np.testing.assert_array_equal(t.data, [1.0, 2.0, 3.0])


@pytest.mark.parametrize("records", [False, True], ids=["direct", "recording"])
@pytest.mark.parametrize("shapes, message", [
    (([3], [3, 2]), "^MatMul requires 2D tensors$"),
    (([2, 3], [3]), "^MatMul requires 2D tensors$"),
    (([1, 2, 3], [3, 2]), "^MatMul requires 2D tensors$"),
    (([2, 3], [4, 2]), None),
    (([2, 3], [2, 2]), None),  # b has fewer rows than a has columns
], ids=["a-1d", "b-1d", "a-3d", "inner-4-vs-3", "inner-2-vs-3"])
def test_matmul_refuses_operands(engine, shapes, message, records):
    a = engine.Tensor(np.ones(shapes[0], np.float32))
    b = engine.Tensor(np.ones(shapes[1], np.float32))
    b.requires_grad = records
    w = engine.Tensor(np.ones(2, np.float32))
    w.requires_grad = True
    with engine.Tape() as tape:
        with pytest.raises(ValueError, match=message):
            a @ b
        y = w * 1.0
        assert fresh_slot(tape, [2]) is y  # the refused product took no pool slot


@pytest.mark.parametrize("requires_grad", [False, True])
@pytest.mark.parametrize("shape", [[2, 3, 4], [3]])
@pytest.mark.parametrize("fn, message", [
    (lambda t: t.T, "T (transpose) currently only supports 2D tensors."),
    (lambda t: t.transpose(), "transpose() currently only supports 2D tensors."),
], ids=["T", "transpose"])
def test_transpose_refuses_non_matrices(engine, fn, message, shape, requires_grad):
    t = engine.Tensor(np.ones(shape, np.float32))
    t.requires_grad = requires_grad
    with engine.Tape(), pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        fn(t)


@pytest.mark.parametrize("fn", [
    lambda t: t + None,
    lambda t: t - None,
    lambda t: t + "a",
    lambda t: "a" + t,
    lambda t: t @ 2.0,
    lambda t: t @ None,
    lambda t: operator.iadd(t, None),
    lambda t: -t,
    lambda t: t ** 2,
    lambda t: t * np.ones(3, np.float64),
], ids=["+None", "-None", "+str", "str+", "@float", "@None", "+=None", "neg", "pow", "*f64"])
def test_unsupported_operands_raise_type_error(engine, fn):
    t = engine.Tensor(np.ones(3, np.float32))
    with engine.Tape(), pytest.raises(TypeError):
        fn(t)


@pytest.mark.parametrize("fn, expected", [
    (lambda t: t + 2, [3.0, 4.0, 5.0]),
    (lambda t: 2 - t, [1.0, 0.0, -1.0]),
    (lambda t: t * np.float32(2.0), [2.0, 4.0, 6.0]),
    (lambda t: t / np.float64(2.0), [0.5, 1.0, 1.5]),
    (lambda t: t - np.array([1.0, 1.0, 1.0], np.float32), [0.0, 1.0, 2.0]),
    (lambda t: t + Fraction(1, 2), [1.5, 2.5, 3.5]),         # numbers that convert to float
    (lambda t: t * Decimal(2), [2.0, 4.0, 6.0]),
    (lambda t: operator.isub(t, Fraction(1, 4)), [0.75, 1.75, 2.75]),
], ids=["int", "int-reflected", "np.float32", "np.float64-scalar", "f32-array", "Fraction",
        "Decimal", "-=Fraction"])
def test_accepted_operands(engine, fn, expected):
    t = engine.Tensor(np.array([1.0, 2.0, 3.0], np.float32))
    with engine.Tape():
        np.testing.assert_array_equal(fn(t).data, expected)


# ---------------------------------------------------------------------------------------------
# IEEE values


def assert_same_floats(actual, expected):
    """Equal float32 values, NaN where NaN is expected, and the same sign of zeros."""
    actual = np.asarray(actual, np.float32)
    expected = np.asarray(expected, np.float32)
    assert actual.shape == expected.shape
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan)
    np.testing.assert_array_equal(actual[~nan], expected[~nan])
    np.testing.assert_array_equal(np.signbit(actual[~nan]), np.signbit(expected[~nan]))


INF, NAN = np.inf, np.nan
F01 = np.float32(0.1)


@pytest.mark.parametrize("requires_grad", [False, True], ids=["direct", "recording"])
@pytest.mark.parametrize("values, fn, expected", [
    ([1.0, -2.0, 0.0], lambda t: t / 0.0, [INF, -INF, NAN]),
    ([1.0, -1.0, 0.0], lambda t: 1.0 / t, [1.0, -1.0, INF]),
    ([1.0, -2.0], lambda t: t + 1e40, [INF, INF]),
    ([1e-30, -1e-30], lambda t: t * 1e40, [INF, -INF]),  # the scalar is inf before multiplying
    # float32(0.1) cancels float32(-0.1) exactly; a double 0.1 would leave -1.49e-9
    ([0.0, -F01, 1.0], lambda t: t + 0.1, [F01, 0.0, np.float32(1.0) + F01]),
    ([-1.0, -0.0, 0.0, 2.0, NAN], lambda t: t.relu(), [0.0, -0.0, 0.0, 2.0, NAN]),
    ([0.0, -1.0, INF], lambda t: t.log(), [-INF, NAN, INF]),
    ([100.0, -200.0, 0.0], lambda t: t.exp(), [INF, 0.0, 1.0]),
    ([1.0, 2.0, 3.0, 4.0], lambda t: t.mean(), [2.5]),
    ([], lambda t: t.sum(), [0.0]),
    ([], lambda t: t.mean(), [NAN]),
], ids=["t/0", "1/t", "+1e40", "*1e40", "+0.1", "relu", "log", "exp", "mean", "sum-empty",
        "mean-empty"])
def test_ieee_values(engine, values, fn, expected, requires_grad):
    t = engine.Tensor(np.array(values, np.float32))
    t.requires_grad = requires_grad
    with engine.Tape():
        y = fn(t)
    assert_same_floats(y.data, expected)


def assert_within_ulps(actual, expected, ulps=2):
    """float32 `actual` within `ulps` units in the last place of float64 `expected`, and exactly
    equal (sign of zeros included) where `expected` rounds to 0, an infinity or NaN."""
    actual = np.asarray(actual, np.float32)
    with np.errstate(over="ignore"):  # beyond FLT_MAX is +inf
        rounded = np.asarray(expected, np.float64).astype(np.float32)
    exact = (rounded == 0.0) | ~np.isfinite(rounded)
    assert_same_floats(actual[exact], rounded[exact])
    # Floats of one sign are ordered as their bit patterns, one step per unit in the last place.
    steps = np.abs(actual[~exact].view(np.int32).astype(np.int64) - rounded[~exact].view(np.int32))
    assert steps.max(initial=0) <= ulps, (actual[~exact], rounded[~exact])


FLT_MIN = float(np.finfo(np.float32).tiny)
FLT_MAX = float(np.finfo(np.float32).max)
# Around the ends of the float range: e^x turns denormal below -87.34 and underflows to 0 below
# -103.97, and overflows above 88.7228; below FLT_MIN the logarithm's inputs are denormals.
EXP_EDGES = [-87.3, -87.34, -88.7, -88.73, -100.0, -103.9, -104.0, -200.0, -INF,
             88.7, 88.72283, 88.73, 89.0, INF, NAN]
LOG_EDGES = [FLT_MIN, 1e-38, 1e-40, 1.4e-45, 0.0, -0.0, -1e-40, -1.0, -INF, FLT_MAX, INF, NAN]
EDGE_CASES = ([pytest.param(lambda t: t.exp(), np.exp, v, id=f"exp({v})") for v in EXP_EDGES]
              + [pytest.param(lambda t: t.log(), np.log, v, id=f"log({v})") for v in LOG_EDGES])


def float64_reference(numpy_fn, values):
    with np.errstate(all="ignore"):
        return numpy_fn(np.asarray(values, np.float32).astype(np.float64))


@pytest.mark.parametrize("requires_grad", [False, True], ids=["direct", "recording"])
@pytest.mark.parametrize("fn, numpy_fn, value", EDGE_CASES)
def test_exp_and_log_at_the_ends_of_the_float_range(engine, fn, numpy_fn, value, requires_grad):
    # 19 floats: whole packets of the value alone and of the value beside 1.0 (8 wide in one
    # build, 4 in the other), then a tail of three.
    values = np.array([value] * 8 + [value, 1.0] * 4 + [value] * 3, np.float32)
    t = engine.Tensor(values)
    t.requires_grad = requires_grad
    with engine.Tape():
        y = fn(t)
    assert y.requires_grad == requires_grad
    assert_within_ulps(y.data, float64_reference(numpy_fn, values))


@pytest.mark.parametrize("requires_grad", [False, True], ids=["direct", "recording"])
@pytest.mark.parametrize("fn, numpy_fn, edges", [
    (lambda t: t.exp(), np.exp, EXP_EDGES),
    (lambda t: t.log(), np.log, LOG_EDGES),
], ids=["exp", "log"])
def test_exp_and_log_of_a_large_tensor(engine, fn, numpy_fn, edges, requires_grad):
    # Large enough for the pass to be split among threads; the edges are scattered among
    # ordinary values.
    rng = np.random.default_rng(3)
    values = rng.uniform(0.5, 2.0, 3 * 2**16 + 5).astype(np.float32)
    values[rng.choice(values.size, 4000, replace=False)] = np.resize(np.float32(edges), 4000)
    t = engine.Tensor(values)
    t.requires_grad = requires_grad
    with engine.Tape():
        y = fn(t)
    assert_within_ulps(y.data, float64_reference(numpy_fn, values))


def test_sum_of_the_empty_shape_is_zero(engine):
    t = engine.Tensor(np.ones(2, np.float32))
    t.shape = []
    with engine.Tape():
        s = t.sum()
    assert s.shape == [1]
    assert_same_floats(s.data, [0.0])


def test_relu_passes_gradient_only_where_input_is_positive(engine):
    t = engine.Tensor(np.array([-1.0, -0.0, 0.0, 2.0, NAN], np.float32))
    t.requires_grad = True
    with engine.Tape():
        t.relu().backward()
    assert_same_floats(t.grad, [0.0, 0.0, 0.0, 1.0, 0.0])


def test_transpose_result_is_a_copy(engine):
    values = np.arange(6, dtype=np.float32).reshape(2, 3)
    x = engine.Tensor(values)
    x.requires_grad = True
    with engine.Tape():
        first, second = x.T, x.T
        assert first is not second and first.requires_grad  # two recorded transposes
        round_trip = x.T.T
        first.data[...] = -1.0
    np.testing.assert_array_equal(round_trip.data, values)
    np.testing.assert_array_equal(x.data, values)
    with engine.Tape():
        empty = engine.Tensor(np.zeros((0, 3), np.float32)).T
    assert empty.shape == [3, 0] and empty.data.size == 0


def test_backward_reads_operands_as_they_are_when_it_runs(engine):
    x = engine.Tensor(np.array([1.0, 2.0, 3.0], np.float32))
    w = engine.Tensor(np.array([5.0, 6.0, 7.0], np.float32))
    w.requires_grad = True
    with engine.Tape():
        y = (x * w).sum()
        x *= 2.0  # the tape is not told
        y.backward()
    np.testing.assert_array_equal(w.grad, [2.0, 4.0, 6.0])


# ---------------------------------------------------------------------------------------------
# In-place operators

IN_PLACE_CASES = {
    "+=u": (operator.iadd, True, np.add),
    "-=u": (operator.isub, True, np.subtract),
    "*=u": (operator.imul, True, np.multiply),
    "+=v": (operator.iadd, False, np.add),
    "-=v": (operator.isub, False, np.subtract),
    "*=v": (operator.imul, False, np.multiply),
}


@pytest.mark.parametrize("name", IN_PLACE_CASES)
def test_in_place_changes_data_only_and_records_nothing(engine, name):
    iop, with_tensor, np_op = IN_PLACE_CASES[name]
    start = np.array([1.5, -2.0, 4.0], np.float32)
    # u of shape [3, 1]: in-place operators read it in storage order, shapes are not compared
    u_values = np.array([[0.5], [3.0], [-1.25]], np.float32)
    other = engine.Tensor(u_values) if with_tensor else 3
    expected = np_op(start, u_values.ravel() if with_tensor else np.float32(3))
    t = engine.Tensor(start)
    t.requires_grad = True
    t.grad[...] = 9.0
    with engine.Tape() as tape:
        result = iop(t, other)
        assert result is t
        np.testing.assert_array_equal(t.data, expected)
        assert t.shape == [3] and t.requires_grad
        np.testing.assert_array_equal(t.grad, [9.0, 9.0, 9.0])
        y = t * 1.0
        assert fresh_slot(tape, [3]) is y  # nothing was taken from the pool before y


@pytest.mark.parametrize("iop, expected", [
    (operator.iadd, [2.0, -4.0, 6.0]),
    (operator.isub, [0.0, 0.0, 0.0]),
    (operator.imul, [1.0, 4.0, 9.0]),
])
def test_in_place_with_itself(engine, iop, expected):
    t = engine.Tensor(np.array([1.0, -2.0, 3.0], np.float32))
    assert iop(t, t) is t
    np.testing.assert_array_equal(t.data, expected)


@pytest.mark.parametrize("requires_grad", [False, True])
def test_in_place_division_rebinds_to_a_new_tensor(engine, requires_grad):
    t = engine.Tensor(np.array([2.0, -4.0], np.float32))
    t.requires_grad = requires_grad
    before = t
    with engine.Tape():
        t /= 2.0
    assert t is not before
    np.testing.assert_array_equal(t.data, [1.0, -2.0])
    np.testing.assert_array_equal(before.data, [2.0, -4.0])
    assert t.requires_grad is requires_grad


def test_pool_tensor_is_handed_out_again_after_backward(engine):
    x = engine.Tensor(np.array([1.0, 2.0], np.float32))
    w = engine.Tensor(np.array([3.0, 5.0], np.float32))
    w.requires_grad = True
    with engine.Tape():
        y1 = x * w
        y1.backward()  # resets the tape
        y2 = x + w
        assert y2 is y1
        np.testing.assert_array_equal(y1.data, [4.0, 7.0])
    np.testing.assert_array_equal(w.grad, [1.0, 2.0])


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


def test_a_product_with_an_empty_inner_dimension_is_zero(engine):
    a = engine.Tensor(np.ones((3, 0), np.float32))
    b = engine.Tensor(np.ones((0, 2), np.float32))
    a.requires_grad = b.requires_grad = True
    with engine.Tape():
        out = a @ b
        np.testing.assert_array_equal(out.data, np.zeros((3, 2)))
        out.sum().backward()
