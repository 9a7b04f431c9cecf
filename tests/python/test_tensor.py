"""Tensor construction (what converts, what is refused, and what an object's own conversion code
raises reaching the caller), properties and NumPy interoperation: views, the buffer protocol (also
of subclasses), shapes (also odd Python objects and element-less huge ones), and the memory safety
of views after their buffer is replaced."""
import gc
import inspect
import signal
import tracemalloc

import numpy as np
import pytest


def make(engine, values, requires_grad=False):
    t = engine.Tensor(np.asarray(values, dtype=np.float32))
    t.requires_grad = requires_grad
    return t


class Forwarding:
    """A proxy whose attribute lookup is Python code that forwards to an array."""

    def __init__(self, array):
        self._array = array

    def __getattr__(self, name):
        return getattr(self._array, name)


class OwnInterface:
    """An object that offers an array through an attribute of its own, not its class's."""

    def __init__(self, array):
        self.__array_interface__ = array.__array_interface__
        self.kept = array


@pytest.mark.parametrize("source, shape, values", [
    (np.zeros((2, 3)), [2, 3], np.zeros(6)),                        # float64, cast
    ([[1, 2], [3, 4]], [2, 2], [1.0, 2.0, 3.0, 4.0]),              # nested ints
    (np.arange(6, dtype=np.float32).reshape(2, 3).T, [3, 2], [0, 3, 1, 4, 2, 5]),  # column-major
    (np.arange(10, dtype=np.float32)[::3], [4], [0, 3, 6, 9]),      # strided slice
    (np.zeros((4, 0)), [4, 0], []),
    ([None, 2.5], [2], [np.nan, 2.5]),                              # NumPy's missing value
    (range(3), [3], [0, 1, 2]),
    (bytearray(b"\x01\x02"), [2], [1, 2]),                         # a buffer of bytes
    (Forwarding(np.arange(3.0)), [3], [0, 1, 2]),
    (OwnInterface(np.arange(3.0)), [3], [0, 1, 2]),
])
def test_construction_copies_in_logical_row_major_order(engine, source, shape, values):
    t = engine.Tensor(source)
    assert t.shape == shape
    assert t.requires_grad is False
    np.testing.assert_array_equal(t.data.ravel(), np.asarray(values, np.float32))
    if isinstance(source, np.ndarray) and source.size:
        assert not np.shares_memory(t.data, source)


def test_repr_shows_shape_and_flag(engine):
    assert repr(engine.Tensor(np.zeros((2, 3)))) == "Tensor(shape=(2, 3), requires_grad=False)"
    assert repr(make(engine, [1, 2, 3], True)) == "Tensor(shape=(3), requires_grad=True)"


def test_construction_from_a_tensor_copies_through_the_buffer_protocol(engine):
    source = make(engine, [[1, 2], [3, 4]], requires_grad=True)
    copy = engine.Tensor(source)
    assert copy.requires_grad is False
    np.testing.assert_array_equal(copy.data, source.data)
    copy.data[0, 0] = 9
    assert source.data[0, 0] == 1


@pytest.mark.parametrize("source, error", [
    (np.float32(3.0), ValueError),     # a 0-d array has no place for its value
    (2.5, ValueError),
    (object(), TypeError),
    ("text", TypeError),
])
def test_construction_refusals(engine, source, error):
    with pytest.raises(error):
        engine.Tensor(source)


@pytest.mark.parametrize("source", [None, "text", "1.5", b"1.5", {1.0, 2.0}, {1: 2.0},
                                    (x for x in [1.0]), iter([1.0]), object()],
                         ids=["None", "str", "str of a number", "bytes", "set", "dict",
                              "generator", "iterator", "object"])
def test_what_is_not_array_like_is_an_incompatible_argument(engine, source):
    with pytest.raises(TypeError, match="^__init__\\(\\): incompatible constructor arguments"):
        engine.Tensor(source)


def raises(error):
    def method(*args, **kwargs):
        raise error
    return method


def raising_class(**methods):
    return type("Raising", (), methods)


def sequence(getitem, length=lambda self: 3):
    return raising_class(__len__=length, __getitem__=getitem)()


def item_error(error, bad=1):
    def __getitem__(self, index):
        if index >= 3:
            raise IndexError(index)
        if index == bad:
            raise error
        return float(index)
    return __getitem__


def interrupted(self, index):
    """A slow conversion that Ctrl-C ends: the signal arrives while an item is read."""
    if index == 1:
        signal.raise_signal(signal.SIGINT)
    return float(index)


def with_own_array_method(error):
    source = raising_class()()
    source.__array__ = raises(error)
    return source


def raising_property(error):
    return property(raises(error))


# Objects whose own code raises while NumPy reads them: (the object given the error it raises,
# that error, or None where Python's own signal handler makes it).
OWN_FAILURES = {
    "__array__ raises KeyboardInterrupt":
        (lambda error: raising_class(__array__=raises(error))(), KeyboardInterrupt()),
    "__array__ raises MemoryError":
        (lambda error: raising_class(__array__=raises(error))(), MemoryError()),
    "an instance's own __array__ raises": (with_own_array_method, ValueError("own message")),
    "__array_interface__ raises": (lambda error: raising_class(
        __array_interface__=raising_property(error))(), ValueError("own message")),
    "__getattr__ raises": (lambda error: raising_class(__getattr__=raises(error))(),
                           MemoryError("while looking up an attribute")),
    "__len__ raises MemoryError": (lambda error: sequence(raises(error), length=raises(error)),
                                   MemoryError("own message")),
    # NumPy reads a sequence whose len() raises anything else as one value, and fails on it.
    "__len__ raises ValueError": (lambda error: sequence(raises(error), length=raises(error)),
                                  ValueError("own message")),
    "__getitem__ raises a ValueError naming the item":
        (lambda error: sequence(item_error(error)), ValueError("item 1 is not a number")),
    "__float__ of an item raises":
        (lambda error: [1.0, raising_class(__float__=raises(error))()], ValueError("own message")),
    "__float__ of a number raises":
        (lambda error: raising_class(__float__=raises(error))(), ArithmeticError("own message")),
    "Ctrl-C during the conversion": (lambda error: sequence(interrupted), None),
}


@pytest.mark.parametrize("subclassed", [False, True], ids=["Tensor", "a subclass"])
@pytest.mark.parametrize("failure", OWN_FAILURES)
def test_what_the_object_raises_while_it_is_converted_reaches_the_caller(engine, failure,
                                                                         subclassed):
    make, error = OWN_FAILURES[failure]
    with pytest.raises(BaseException) as reference:
        np.asarray(make(error), dtype=np.float32)
    constructor = type("Sub", (engine.Tensor,), {}) if subclassed else engine.Tensor
    with pytest.raises(BaseException) as raised:
        constructor(make(error))
    assert (type(raised.value), str(raised.value)) == (type(reference.value), str(reference.value))
    assert (raised.value is error) == (reference.value is error)


def test_construction_refuses_more_elements_than_the_engine_holds(engine):
    too_big = np.empty((1 << 16, 1 << 15), np.float32)  # 2**31 elements, never touched
    with pytest.raises(ValueError, match="2147483647"):
        engine.Tensor(too_big)


def test_data_view_is_zero_copy_writable_and_based_on_the_tensor(engine):
    t = make(engine, [[1, 2, 3], [4, 5, 6]])
    first, second = t.data, t.data
    assert first is not second and np.shares_memory(first, second)
    assert first.base is t and second.base is t
    assert first.dtype == np.float32 and first.strides == (12, 4) and first.flags.writeable
    first[0, 0] = 5.0
    assert t.data[0, 0] == 5.0
    assert (t + 0.0).data[0, 0] == 5.0


def test_grad_view_and_requires_grad(engine):
    t = make(engine, np.ones((2, 3)))
    unconnected = t.grad
    assert unconnected.shape == (2, 3) and unconnected.base is None
    t.requires_grad = True
    np.testing.assert_array_equal(t.grad, np.zeros((2, 3)))
    t.grad[1, 2] = 7.0
    t.requires_grad = False
    t.requires_grad = True
    assert t.grad[1, 2] == 7.0
    assert t.grad.base is t


def test_shape_setter_replaces_the_buffer_and_the_getter_copies(engine):
    t = make(engine, np.ones((2, 3)))
    listed = t.shape
    listed.append(9)
    assert t.shape == [2, 3]
    t.shape = [3, 2]
    assert t.shape == [3, 2] and t.data.shape == (3, 2)
    t.shape = (6,)
    assert t.data.size == 6


@pytest.mark.parametrize("shape, error", [
    ([-1, 2], ValueError),
    ([1 << 16, 1 << 15], ValueError),
    ("12", TypeError),
    ([1.5], TypeError),
])
def test_shape_setter_refusals_leave_the_tensor_unchanged(engine, shape, error):
    t = make(engine, [[1, 2, 3], [4, 5, 6]])
    with pytest.raises(error):
        t.shape = shape
    assert t.shape == [2, 3]
    np.testing.assert_array_equal(t.data, [[1, 2, 3], [4, 5, 6]])


def test_views_outlive_the_buffer_they_were_made_over(engine):
    t = make(engine, [1, 2, 3], requires_grad=True)
    data, grad = t.data, t.grad
    grad[:] = 4.0
    t.shape = [50]          # replaces data and, since the count changed, the gradient
    t.data[:] = 0.0
    t.grad[:] = 0.0
    data[:] += 1.0          # writes into the old storage, which stays alive for the view
    grad[:] += 1.0
    np.testing.assert_array_equal(data, [2, 3, 4])
    np.testing.assert_array_equal(grad, [5, 5, 5])
    assert not t.data.any() and not t.grad.any()


def test_a_gradient_of_another_count_is_not_viewed(engine):
    t = make(engine, np.ones((2, 3)), requires_grad=True)
    t.requires_grad = False
    t.shape = [4]           # the gradient keeps its six elements
    view = t.grad
    assert view.shape == (4,) and view.base is None and not view.any()


def test_empty_shape(engine):
    t = make(engine, [1.0])
    t.shape = []
    assert t.shape == [] and t.data.shape == () and t.data.base is None
    with pytest.raises(BufferError):
        memoryview(t)


def test_buffer_protocol(engine):
    t = make(engine, [[1, 2, 3], [4, 5, 6]])
    view = memoryview(t)
    assert (view.format, view.itemsize, view.shape, view.strides) == ("f", 4, (2, 3), (12, 4))
    assert not view.readonly and view.nbytes == 24
    view[1, 2] = 8.0
    assert t.data[1, 2] == 8.0
    as_array = np.asarray(t)
    assert np.shares_memory(as_array, t.data)
    assert memoryview(make(engine, np.zeros((0, 3)))).shape == (0, 3)


def test_exported_buffer_survives_a_shape_change(engine):
    t = make(engine, [1, 2, 3])
    held = memoryview(t)
    t.shape = [100]
    held[0] = 10.0          # the old storage, kept by the export
    assert held.tolist() == [10.0, 2.0, 3.0]
    del held
    gc.collect()


def test_reading_views_in_a_loop_keeps_memory_flat(engine):
    t = make(engine, np.ones(1000))
    for _ in range(100):
        t.data, t.grad
    tracemalloc.start()
    try:
        baseline = tracemalloc.get_traced_memory()[0]
        for _ in range(5000):
            t.data.sum()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        tracemalloc.stop()
    assert growth < 64 * 1024


def test_float32_arrays_convert_implicitly_others_do_not(engine):
    t = make(engine, [1, 2, 3])
    np.testing.assert_array_equal((t + np.ones(3, np.float32)).data, [2, 3, 4])
    with pytest.raises(TypeError):
        t + np.ones(3, np.float64)


def test_no_instance_dict(engine):
    t = make(engine, [1.0])
    with pytest.raises(AttributeError):
        t.anything = 1

    class Sub(engine.Tensor):
        pass

    s = Sub(np.ones(2, np.float32))
    s.anything = 1
    assert s.shape == [2]


def test_plain_byte_requests_see_one_dimension(engine):
    import ctypes

    t = make(engine, [[1, 2, 3], [4, 5, 6]])
    # ctypes asks for a writable buffer without a shape: the 24 bytes as one run.
    raw = (ctypes.c_char * 24).from_buffer(t)
    assert bytes(raw) == t.data.tobytes()
    raw[0:4] = np.float32(9).tobytes()
    assert t.data[0, 0] == 9.0


@pytest.mark.parametrize("shape", [{5, 1, 4}, {3: 1}.keys(), (d for d in [2]), iter([2]), "ab", b"ab",
                                   bytearray(b"\x02\x03"), 3])
def test_shapes_that_are_not_sequences_are_refused(engine, shape):
    tape = engine.Tape()
    with pytest.raises(TypeError):
        tape.alloc_tensor(shape)
    t = make(engine, [1.0, 2.0])
    with pytest.raises(TypeError):
        t.shape = shape
    assert t.shape == [2]


@pytest.mark.parametrize("shape", [(2, 3), [4], np.array([3, 1]), range(2, 4)])
def test_sequences_of_ints_are_shapes(engine, shape):
    assert engine.Tape().alloc_tensor(shape).shape == list(shape)


def test_element_less_shapes_with_huge_dimensions(engine):
    huge = 2 ** 62
    wide = make(engine, [1.0])
    wide.shape = [0, huge]
    with pytest.raises(BufferError, match="too large"):
        memoryview(wide)
    with pytest.raises(ValueError, match="too large"):
        wide.data
    assert wide.T.shape == [huge, 0]

    tall = make(engine, [1.0], requires_grad=True)
    tall.shape = [huge, 0]
    with pytest.raises(ValueError):
        tall.data                          # NumPy's own limit on dimensions
    empty = make(engine, np.ones((0, 3)), requires_grad=True)
    with engine.Tape():
        flipped = tall.T
        assert flipped.shape == [0, huge]
        with pytest.raises(ValueError):
            tall @ make(engine, np.ones((0, 2)))   # [2^62, 2] holds too many elements
        (flipped.sum() + (empty.T @ empty).sum()).backward()
    np.testing.assert_array_equal((empty.T @ empty).data, np.zeros((3, 3)))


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
