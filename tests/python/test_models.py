"""Module from Python: composition, Python forwards reached from every native caller, predict,
and the training mode. Its weights files are tested in test_files.py."""
import gc
import weakref

import numpy as np
import pytest

from conftest import assert_clean_exit, run_child

PURE_VIRTUAL = 'Tried to call pure virtual function "Module::forward"'


def mlp_reference(model, x):
    w1, b1, w2, b2 = (np.array(p.data, dtype=np.float64) for p in model.parameters())
    return np.maximum(x @ w1 + b1, 0) @ w2 + b2


def test_plain_module_is_a_container_without_forward(engine, tmp_path):
    module = engine.Module()
    dense, norm = engine.DenseLayer(2, 3), engine.BatchNorm1dLayer(3)
    assert module.register_module("fc1", dense) is dense
    assert module.register_module("bn", norm) is norm
    assert list(module.named_parameters()) == [
        "bn.bias", "bn.running_mean", "bn.running_var", "bn.weight", "fc1.bias", "fc1.weight"]
    weight, bias = dense.parameters()
    parameters = module.parameters()
    assert [p.shape for p in parameters] == [[2, 3], [3], [1, 3], [1, 3]]
    assert parameters[0] is weight and parameters[1] is bias   # the live references are reused
    module.save_weights(str(tmp_path / "plain.bin"))
    module.load_weights(str(tmp_path / "plain.bin"))
    x = engine.Tensor(np.ones((1, 2), np.float32))
    for call in (module, module.forward, module.predict):
        with pytest.raises(RuntimeError, match=PURE_VIRTUAL):
            call(x)
    empty = engine.Module()
    assert empty.parameters() == [] and empty.named_parameters() == {}


def test_named_parameters_keep_their_module_alive(engine):
    module = engine.Module()
    module.register_module("fc", engine.DenseLayer(2, 2))
    weight = module.named_parameters()["fc.weight"]
    expected = weight.data.copy()
    alive = weakref.ref(module)
    del module
    gc.collect()
    [engine.Tensor(np.full((2, 2), -1, np.float32)) for _ in range(50)]   # reuse freed memory
    assert alive() is not None
    np.testing.assert_array_equal(weight.data, expected)
    del weight
    gc.collect()
    assert alive() is None


def test_register_module_refuses_none_and_cycles(engine):
    outer, inner = engine.Module(), engine.Module()
    outer.register_module("inner", inner)
    for parent, child in ((outer, None), (outer, outer), (inner, outer)):
        with pytest.raises(ValueError):
            parent.register_module("child", child)
    assert outer.parameters() == []


def test_python_forward_predict_and_nested_modules(engine, mlp_class):
    class Outer(engine.Module):
        def __init__(self):
            super().__init__()
            self.body = self.register_module("body", mlp_class())

        def forward(self, x):
            return self.body(x)

    model = Outer()
    assert model.register_module("extra", engine.FlattenLayer()) is not None
    x = np.random.default_rng(1).standard_normal((5, 3)).astype(np.float32)
    expected = mlp_reference(model.body, x.astype(np.float64))
    predicted = model.predict(x)                      # an array converted for the call
    np.testing.assert_allclose(predicted.data, expected, rtol=1e-5, atol=1e-6)
    assert model.body.drop.__class__ is engine.DropoutLayer
    with engine.Tape():
        tensor_x = engine.Tensor(x)
        result = model.forward(tensor_x)
        assert engine.Module.forward(model, tensor_x) is not None
        assert model(tensor_x).shape == result.shape == [5, 2]
    assert list(model.named_parameters())[:2] == ["body.fc1.bias", "body.fc1.weight"]


def test_forward_returning_its_own_result_object(engine):
    class Constant(engine.Module):
        def __init__(self):
            super().__init__()
            self.result = engine.Tensor(np.full((1, 2), 3, np.float32))

        def forward(self, x):
            return self.result

    model = Constant()
    x = engine.Tensor(np.zeros((1, 2), np.float32))
    assert model(x) is model.result and engine.Module.forward(model, x) is model.result


@pytest.mark.parametrize("body", [
    "return x * 2.0",                                              # a direct-path result
    "return e.Tensor(np.asarray(x.data) * 2)",                     # built from an array
    "return type('Sub', (e.Tensor,), {})(np.asarray(x.data) * 2)",  # of a Tensor subclass
    "return np.asarray(x.data) * 2",                               # a float32 array
])
def test_predict_copies_results_only_python_owns(engine, body):
    namespace = {"e": engine, "np": np}
    exec(f"def forward(self, x):\n    {body}\n", namespace)
    model = type("Doubler", (engine.Module,), {"forward": namespace["forward"]})()
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    for _ in range(3):
        out = model.predict(x)
        [engine.Tensor(np.full((2, 3), -1, np.float32)) for _ in range(50)]   # reuse freed memory
        np.testing.assert_array_equal(out.data, x * 2)


def test_forwards_that_return_no_tensor(engine):
    class Nothing(engine.Module):
        def forward(self, x):
            return None

    class Inherited(engine.Module):
        pass

    x = engine.Tensor(np.ones((1, 2), np.float32))
    assert Nothing()(x) is None
    with pytest.raises(RuntimeError, match="returned no tensor"):
        Nothing().predict(x)
    with pytest.raises(RuntimeError, match=PURE_VIRTUAL):
        Inherited().predict(x)
    with pytest.raises(TypeError):
        Nothing().predict(None)


PREDICT_INSIDE_FORWARD = (
    "^Module.predict cannot run inside the same module's forward: predict calls forward$")


def trace_one_batch(engine, model, x):
    loader = engine.DataLoader(x, engine.Tensor(np.zeros((2, 2), np.float32)), 2, False)
    return engine.JITGraph(model, engine.SGD(), engine.MSELoss()).trace_batch(loader)


def predict_through_a_parent(engine, model, x):
    class Parent(engine.Module):
        def __init__(self):
            super().__init__()
            self.child = self.register_module("child", model)

        def forward(self, x):
            return self.child(x)
    return Parent().predict(x)


# Every native caller of a Python forward: the bound __call__, predict, a trace, and a parent.
NATIVE_CALLERS = [
    lambda engine, model, x: model(x),
    lambda engine, model, x: model.predict(x),
    trace_one_batch,
    predict_through_a_parent,
]


@pytest.mark.parametrize("body, error, message", [
    ("return 3", TypeError, "^Module.forward must return a Tensor, not int$"),
    ("return np.ones((2, 2))", TypeError,                  # float64: not converted
     "^Module.forward must return a Tensor, not numpy.ndarray$"),
    ("return self.predict(x)", RuntimeError, PREDICT_INSIDE_FORWARD),
    ("return (lambda: self.predict(x))()", RuntimeError, PREDICT_INSIDE_FORWARD),
    ("return self(x)", RuntimeError, PURE_VIRTUAL),
    ("return (lambda: self(x))()", RuntimeError, PURE_VIRTUAL),   # unseen by the override lookup
    ("raise KeyError('inside forward')", KeyError, "inside forward"),
])
@pytest.mark.parametrize("caller", NATIVE_CALLERS, ids=["call", "predict", "trace_batch", "parent"])
def test_misbehaving_forwards_reached_from_native_callers(engine, body, error, message, caller):
    namespace = {"np": np}
    exec(f"def forward(self, x):\n    {body}\n", namespace)
    model = type("Misbehaving", (engine.Module,), {"forward": namespace["forward"]})()
    x = engine.Tensor(np.ones((2, 2), np.float32))
    with pytest.raises(error, match=message):
        caller(engine, model, x)


def test_predict_inside_forward_is_refused_only_on_the_same_module(engine):
    class Recursive(engine.Module):
        def forward(self, x):
            return self.predict(x)

    class Doubler(engine.Module):
        def forward(self, x):
            return x * 2.0

    class Outer(engine.Module):
        def __init__(self):
            super().__init__()
            self.inner = self.register_module("inner", Doubler())

        def forward(self, x):
            return self.inner.predict(x)

    x = engine.Tensor(np.ones((2, 2), np.float32))
    with pytest.raises(RuntimeError, match=PREDICT_INSIDE_FORWARD):
        Recursive().forward(x)                   # called by Python, not through the engine
    for call in (Outer(), Outer().predict):
        np.testing.assert_array_equal(call(x).data, np.full((2, 2), 2))


def test_exceptions_of_python_forwards_pass_through_predict(engine):
    class Failing(engine.Module):
        def forward(self, x):
            raise KeyError("inside forward")

    with pytest.raises(KeyError, match="inside forward"):
        Failing().predict(np.ones((1, 1), np.float32))


def test_a_failed_predict_gives_back_the_mode_it_found(engine, mlp_class):
    class Failing(mlp_class):
        def forward(self, x):
            self.fc1(x)
            raise KeyError("inside forward")

    x = np.random.default_rng(0).standard_normal((64, 3)).astype(np.float32)
    for start_training in (True, False):
        model = Failing()
        model.train(start_training)
        with pytest.raises(KeyError, match="inside forward"):
            model.predict(x)
        with engine.Tape():
            y = np.array(model.act(model.fc1(x)).data)
            dropped = np.array(model.drop(engine.Tensor(y)).data)
        assert (dropped[y > 0] == 0).any() == start_training   # dropout runs in training mode


def test_train_and_eval_reach_every_descendant_and_predict_restores(engine, mlp_class):
    model = mlp_class()
    outer = engine.Module()
    outer.register_module("model", model)
    x = np.ones((64, 3), np.float32)
    outer.eval()
    with engine.Tape():
        first, second = (np.array(model(x).data) for _ in range(2))
    np.testing.assert_array_equal(first, second)        # dropout off in evaluation mode
    outer.train()
    model.predict(x)                                    # evaluation inside, training restored
    with engine.Tape():
        y = np.array(model.act(model.fc1(x)).data)
        dropped = np.array(model.drop(engine.Tensor(y)).data)
    assert (dropped[y > 0] == 0).any()


def dropout_trains(engine, layer):
    with engine.Tape():
        return bool((np.array(layer(engine.Tensor(np.ones((64, 64), np.float32))).data) == 0).any())


# A layer set apart from its model's mode keeps its own mode through predict, however it ends.
@pytest.mark.parametrize("model_training", [True, False])
@pytest.mark.parametrize("forward_fails", [False, True])
def test_predict_gives_every_layer_back_its_own_mode(engine, model_training, forward_fails):
    class TwoDropouts(engine.Module):
        def __init__(self):
            super().__init__()
            self.inner = self.register_module("inner", engine.Module())
            self.kept = self.inner.register_module("kept", engine.DropoutLayer(0.5))
            self.apart = self.inner.register_module("apart", engine.DropoutLayer(0.5))

        def forward(self, x):
            if forward_fails:
                raise KeyError("inside forward")
            return self.apart(self.kept(x))

    model = TwoDropouts()
    model.train(model_training)
    model.apart.train(not model_training)
    x = np.ones((4, 4), np.float32)
    if forward_fails:
        with pytest.raises(KeyError, match="inside forward"):
            model.predict(x)
    else:
        np.testing.assert_array_equal(model.predict(x).data, x)   # evaluation inside
    assert dropout_trains(engine, model.kept) == model_training
    assert dropout_trains(engine, model.apart) == (not model_training)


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
