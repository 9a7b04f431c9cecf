"""Arguments that are neither a Tensor nor a float32 array where a Tensor is expected: a short
TypeError that names the call and the argument and says what was given, never the repr of a
whole array; calls that some overload accepts and failures of other arguments are unchanged.
List and shape arguments take any sequence, and what reading it raises reaches the caller."""
import numpy as np
import pytest

from conftest import decayed_weight

F32 = np.ones((100, 4), np.float32)

GIVEN = {
    "float64 array": (np.zeros((100, 4)), "a float64 array of shape (100, 4)"),
    "int64 array": (np.zeros(100, np.int64), "an int64 array of shape (100,)"),
    "list": ([[0.5] * 4] * 100, "list"),
    "str": ("features", "str"),
}


def identity_model(engine):
    class Identity(engine.Module):
        def forward(self, x):
            return x
    return Identity()


# (call, argument, must it hold Tensors rather than be one, the call with `given`)
CALLS = [
    ("DataLoader()", "X", False, lambda e, t, given: e.DataLoader(given, F32, 4)),
    ("DataLoader()", "y", False, lambda e, t, given: e.DataLoader(F32, y=given, batch_size=4)),
    ("DataLoader.next_batch()", "y_batch", False,
     lambda e, t, given: e.DataLoader(F32, F32, 4).next_batch(F32, given)),
    ("Module.predict()", "X", False, lambda e, t, given: identity_model(e).predict(given)),
    ("Module.__call__()", "input", False, lambda e, t, given: identity_model(e)(given)),
    ("Module.forward()", "input", False,
     lambda e, t, given: e.Module.forward(identity_model(e), given)),
    ("DenseLayer.__call__()", "input", False, lambda e, t, given: e.DenseLayer(4, 2)(given)),
    ("ReLULayer.forward()", "input", False, lambda e, t, given: e.ReLULayer().forward(input=given)),
    ("Loss.forward()", "targets", False, lambda e, t, given: e.MSELoss().forward(t, given)),
    ("Tensor.__add__()", "other", False, lambda e, t, given: t + given),
    ("Tensor.__imul__()", "other", False, lambda e, t, given: t.__imul__(given)),
    ("Tensor.__matmul__()", "other", False, lambda e, t, given: t @ given),
    ("Tape.push_tensor()", "data", False, lambda e, t, given: e.Tape().push_tensor(given)),
    ("Optimizer.set_parameters()", "params", True,
     lambda e, t, given: e.SGD().set_parameters([t, given])),
    ("Regularizer.apply()", "parameters", True,
     lambda e, t, given: e.L2Regularizer().apply((given,))),
]


@pytest.mark.parametrize("given", GIVEN)
@pytest.mark.parametrize("function, argument, holds, call", CALLS,
                         ids=[f"{c[0]} {c[1]}" for c in CALLS])
def test_a_refused_tensor_argument_is_named_with_what_was_given(engine, function, argument, holds,
                                                                call, given):
    value, shown = GIVEN[given]
    expected = ("must hold Tensors or float32 arrays" if holds
                else "must be a Tensor or a float32 array")
    with pytest.raises(TypeError) as refused:
        call(engine, engine.Tensor(F32), value)
    assert str(refused.value) == f'{function}: argument "{argument}" {expected}, not {shown}'
    assert len(str(refused.value)) < 300


def test_a_refusal_inside_a_python_forward_names_the_inner_call(engine):
    class Net(engine.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", engine.DenseLayer(4, 2))

        def forward(self, x):
            return self.fc(np.asarray(x.data, np.float64))

    with pytest.raises(TypeError, match='^DenseLayer.__call__\\(\\): argument "input" must be a '
                                        'Tensor or a float32 array, not a float64 array'):
        Net()(F32)


def test_calls_that_an_overload_accepts_and_other_failures_are_unchanged(engine):
    t = engine.Tensor(np.ones(3, np.float32))
    # The tensor overload refuses a 0-d array, which the number overload then takes.
    assert (t + np.array(2.0, np.float32)).data.tolist() == [3.0, 3.0, 3.0]
    assert (2.0 + t).data.tolist() == [3.0, 3.0, 3.0]
    assert (t * np.full(3, 2.0, np.float32)).data.tolist() == [2.0, 2.0, 2.0]
    # A bad batch size is the binding library's to report.
    with pytest.raises(TypeError, match="^__init__\\(\\): incompatible constructor arguments"):
        engine.DataLoader(F32, F32, -1)
    with pytest.raises(TypeError, match="^Module.forward must return a Tensor, not numpy.ndarray$"):
        type("Bad", (engine.Module,), {"forward": lambda self, x: np.zeros(3)})()(F32)


class TensorSequence:
    """A sequence class written in Python."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


# Forms of two tensors: sequences keep their order; the others have none to keep (a set) or are
# used up by reading (a generator, an iterator), and are refused.
SEQUENCES = {
    "list": lambda a, b: [a, b],
    "tuple": lambda a, b: (a, b),
    "sequence class": lambda a, b: TensorSequence(a, b),
}
NOT_SEQUENCES = {
    "set": lambda a, b: {a, b},
    "generator": lambda a, b: (t for t in (a, b)),
    "iterator": lambda a, b: iter([a, b]),
    "dict keys": lambda a, b: {a: 0, b: 1}.keys(),
    "dict": lambda a, b: {a: 0, b: 1},
}
# Each list call's result for two tensors, which a list and another sequence of them give alike.
LIST_CALLS = {
    "Optimizer.set_parameters": lambda e, tensors: stepped(e, tensors),
    "Regularizer.apply": lambda e, tensors: e.L2Regularizer(0.5).apply(tensors(*parameters(e))),
}


def parameters(engine):
    first, second = engine.Tensor(np.ones(2, np.float32)), engine.Tensor(np.ones(3, np.float32))
    for tensor, scale in ((first, 1.0), (second, 2.0)):
        tensor.requires_grad = True
        tensor.grad[:] = scale
    return first, second


def stepped(engine, tensors):
    first, second = parameters(engine)
    optimizer = engine.SGD(0.5)
    optimizer.set_parameters(tensors(first, second))
    optimizer.step()
    return first.data.tolist(), second.data.tolist()


@pytest.mark.parametrize("form", SEQUENCES)
@pytest.mark.parametrize("call", LIST_CALLS)
def test_list_arguments_take_any_sequence(engine, call, form):
    assert LIST_CALLS[call](engine, SEQUENCES[form]) == LIST_CALLS[call](engine, SEQUENCES["list"])


@pytest.mark.parametrize("form", NOT_SEQUENCES)
@pytest.mark.parametrize("call", LIST_CALLS)
def test_list_arguments_refuse_what_is_not_a_sequence(engine, call, form):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        LIST_CALLS[call](engine, NOT_SEQUENCES[form])


@pytest.mark.parametrize("form", NOT_SEQUENCES)
def test_a_shape_refuses_what_is_not_a_sequence(engine, form):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.Tape().alloc_tensor(NOT_SEQUENCES[form](2, 3))


def shaped(engine, shape):
    tensor = engine.Tensor(np.ones(1, np.float32))
    tensor.shape = shape
    return tensor.shape


def stepped_items(engine, params, items):
    optimizer = engine.SGD(0.5)
    optimizer.set_parameters(params)
    optimizer.step()
    return [item.data.tolist() for item in items]


# The four parameters that take a sequence: (two items for it, the call with a sequence of them
# returning what it did; `items` are the two items, whichever of them the sequence holds).
SEQUENCE_PARAMETERS = {
    "Tensor.shape": (lambda e: [2, 3], lambda e, sequence, items: shaped(e, sequence)),
    "Tape.alloc_tensor": (lambda e: [2, 3],
                          lambda e, sequence, items: e.Tape().alloc_tensor(sequence).shape),
    "Optimizer.set_parameters": (lambda e: [decayed_weight(e), decayed_weight(e)],
                                 stepped_items),
    "Regularizer.apply": (lambda e: [decayed_weight(e), decayed_weight(e)],
                          lambda e, sequence, items: e.L2Regularizer(0.5).apply(sequence)),
}


def raising(error):
    def method(self, *args):
        raise error("own message")
    return method


def second_item_raises(error):
    def __getitem__(self, index):
        if index == 0:
            return self.items[0]
        raise error("own message")
    return __getitem__


def with_methods(items, **methods):
    """A TensorSequence of `items` whose class defines `methods` as well."""
    return type("Faulty", (TensorSequence,), methods)(*items)


# Sequences that fail while they are read: (the sequence of `items`, what the caller gets).
FAULTS = {
    "a 0-d array": (lambda items: np.array(2), TypeError, "len() of unsized object"),
    "__len__ raises": (lambda items: with_methods(items, __len__=raising(TypeError)),
                       TypeError, "own message"),
    "__iter__ raises": (lambda items: with_methods(items, __iter__=raising(TypeError)),
                        TypeError, "own message"),
    "__getitem__ raises on the second item":
        (lambda items: with_methods(items, __getitem__=second_item_raises(ValueError)),
         ValueError, "own message"),
    "__getitem__ raises a TypeError":
        (lambda items: with_methods(items, __getitem__=second_item_raises(TypeError)),
         TypeError, "own message"),
}


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("parameter", SEQUENCE_PARAMETERS)
def test_what_a_sequence_raises_reaches_the_caller_unchanged(engine, parameter, fault):
    make_items, call = SEQUENCE_PARAMETERS[parameter]
    make_sequence, error, message = FAULTS[fault]
    items = make_items(engine)
    with pytest.raises(Exception) as raised:
        call(engine, make_sequence(items), items)
    assert type(raised.value) is error
    assert str(raised.value) == message


@pytest.mark.parametrize("parameter", SEQUENCE_PARAMETERS)
def test_a_sequence_ends_where_its_getitem_raises_index_error_as_for_list(engine, parameter):
    make_items, call = SEQUENCE_PARAMETERS[parameter]

    def outcome(sequence_of):
        items = make_items(engine)
        return call(engine, sequence_of(items), items)

    ended = outcome(lambda items: with_methods(items, __getitem__=second_item_raises(IndexError)))
    assert ended == outcome(lambda items: items[:1])
    assert ended != outcome(lambda items: items)


class Shrinking:
    """A dimension whose conversion empties the list that holds it."""

    def __init__(self, shape):
        self.shape = shape

    def __index__(self):
        self.shape.clear()
        return 2


@pytest.mark.parametrize("parameter", ["Tensor.shape", "Tape.alloc_tensor"])
def test_a_list_emptied_by_converting_its_first_item_ends_there(engine, parameter):
    shape = [None, 3, 4]
    shape[0] = Shrinking(shape)
    assert SEQUENCE_PARAMETERS[parameter][1](engine, shape, None) == [2]
