"""Module from Python: composition, Python forwards and predict, training mode, weights files,
reproducible initial weights and dropout masks, and the lifetimes of what recorded layers point
at."""
import gc
import os
import struct
import subprocess
import weakref

import numpy as np
import pytest

from conftest import ENGINE_NAME, ENGINE_NAMES, run_python

PURE_VIRTUAL = 'Tried to call pure virtual function "Module::forward"'


def leaf(engine, values):
    t = engine.Tensor(np.asarray(values, dtype=np.float32))
    t.requires_grad = True
    return t


@pytest.fixture()
def mlp_class(engine):
    class Mlp(engine.Module):
        def __init__(self):
            super().__init__()
            self.fc1 = self.register_module("fc1", engine.DenseLayer(3, 4))
            self.act = self.register_module("act", engine.ReLULayer())
            self.drop = self.register_module("drop", engine.DropoutLayer(0.5))
            self.fc2 = self.register_module("fc2", engine.DenseLayer(4, 2))

        def forward(self, x):
            return self.fc2(self.drop(self.act(self.fc1(x))))
    return Mlp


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


def test_weights_round_trip(engine, mlp_class, tmp_path):
    source, target = mlp_class(), mlp_class()
    path = tmp_path / "weights.bin"
    source.save_weights(str(path))
    target.load_weights(str(path))
    for a, b in zip(source.parameters(), target.parameters()):
        np.testing.assert_array_equal(a.data, b.data)


def damaged_files(original):
    count = struct.unpack_from("<I", original)[0]
    name_len = struct.unpack_from("<I", original, 4)[0]
    return {
        "truncated": original[:-3],
        "huge count": struct.pack("<I", 0xFFFFFFFF) + original[4:],
        "huge name": original[:4] + struct.pack("<I", 0x7FFFFFFF) + original[8:],
        "one entry too many": struct.pack("<I", count + 1) + original[4:],
        "one entry too few": struct.pack("<I", count - 1) + original[4:],
        "a byte after the last entry": original + b"\0",
        "huge ndims": (original[:8 + name_len] + struct.pack("<I", 0xFFFFFFF0)
                       + original[12 + name_len:]),
    }


@pytest.mark.parametrize("damage", ["truncated", "huge count", "huge name", "one entry too many",
                                    "one entry too few", "a byte after the last entry",
                                    "huge ndims"])
def test_damaged_weights_files_leave_the_model_unchanged(engine, mlp_class, tmp_path, damage):
    model = mlp_class()
    good = tmp_path / "good.bin"
    model.save_weights(str(good))
    path = tmp_path / "damaged.bin"
    path.write_bytes(damaged_files(good.read_bytes())[damage])
    for p in model.parameters():
        p.data[...] = 7.0
    with pytest.raises(RuntimeError, match="damaged.bin"):
        model.load_weights(str(path))
    assert all((np.array(p.data) == 7.0).all() for p in model.parameters())
    with pytest.raises(RuntimeError, match="missing.bin"):
        model.load_weights(str(tmp_path / "missing.bin"))


def adam_graph(engine, model):
    """A graph over `model` with an Adam optimizer that has taken a few steps."""
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, (8, 3)).astype(np.float32)
    y = np.eye(2, dtype=np.float32)[np.arange(8) % 2]
    graph = engine.JITGraph(model, engine.Adam(0.01), engine.SoftmaxCrossEntropyLoss())
    loader = engine.DataLoader(X, y, 4)
    graph.trace_batch(loader)
    graph.fast_fit(loader, None, 2, verbose=False)
    return graph, loader


def dense_model(engine, **children):
    """A module that runs its children one after the other."""
    class Stack(engine.Module):
        def forward(self, x):
            for layer in self.layers:
                x = layer(x)
            return x

    model = Stack()
    model.layers = [model.register_module(name, layer) for name, layer in children.items()]
    return model


@pytest.mark.parametrize("children, key", [
    ([("x", (3, 2)), ("x", (3, 2))], "x.bias"),
    ([("a.b", (3, 2)), ("a", "b")], "a.b.bias"),
])
def test_models_whose_names_collide_are_refused_by_every_file_operation(engine, tmp_path,
                                                                       children, key):
    """named_parameters keeps one tensor per name, so a file would lose the other one."""
    model = engine.Module()
    for name, child in children:
        if child == "b":
            child = dense_model(engine, b=engine.DenseLayer(3, 2))
        else:
            child = engine.DenseLayer(*child)
        model.register_module(name, child)
    graph = engine.JITGraph(model, engine.Adam(0.01), engine.MSELoss())
    existing = tmp_path / "existing"
    engine.Module().save_weights(str(existing))
    before = [np.array(p.data) for p in model.parameters()]
    message = f"^Two tensors of the model share the name: {key}$"
    for call in (lambda: model.save_weights(str(tmp_path / "new")),
                 lambda: model.save_weights(str(existing)),
                 lambda: model.load_weights(str(existing)),
                 lambda: graph.save_checkpoint(str(tmp_path / "run")),
                 lambda: graph.load_checkpoint(str(tmp_path / "run"))):
        with pytest.raises(ValueError, match=message):
            call()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["existing"]
    assert existing.read_bytes() == b"\0\0\0\0"
    for p, b in zip(model.parameters(), before):
        np.testing.assert_array_equal(p.data, b)


@pytest.mark.parametrize("save", ["weights", "checkpoint"])
def test_saving_writes_through_links_and_keeps_permissions_and_long_names(engine, tmp_path, save):
    model = dense_model(engine, fc=engine.DenseLayer(3, 2))
    graph, _ = adam_graph(engine, model)

    def saved(path):
        if save == "weights":
            model.save_weights(str(path))
            return [path]
        graph.save_checkpoint(str(path))
        return [path.with_name(path.name + suffix) for suffix in (".weights.vqn", ".opt.vqn")]

    real = tmp_path / "real"
    real.mkdir()
    first = saved(real / "target")
    for path in first:
        path.chmod(0o600)
        (tmp_path / path.name).symlink_to(os.path.join("real", path.name))
    again = saved(tmp_path / "target")
    for link, target in zip(again, first):
        assert link.is_symlink() and target.stat().st_mode & 0o777 == 0o600
        assert link.read_bytes() == target.read_bytes()
    assert sorted(p.name for p in real.iterdir()) == sorted(p.name for p in first)
    long_name = "n" * (255 - len(".weights.vqn") if save == "checkpoint" else 255)
    for path in saved(tmp_path / long_name):
        assert path.stat().st_size > 0


@pytest.mark.parametrize("attribute, message", [
    ("+i", "^Cannot open file for writing: .*run.opt.vqn$"),   # no open for writing would succeed
    ("+a", "^Cannot write file: .*run.opt.vqn$"),              # it opens, but cannot be replaced
])
def test_a_state_file_that_cannot_be_replaced_keeps_the_previous_checkpoint(engine, tmp_path,
                                                                           attribute, message):
    """An immutable ".opt.vqn" is refused before anything is written; an append-only one refuses
    its rename after the weights file was renamed into place, which then gets its previous
    content back."""
    graph, loader = adam_graph(engine, dense_model(engine, fc=engine.DenseLayer(3, 2)))
    base = tmp_path / "run"
    graph.save_checkpoint(str(base))
    weights, state = (tmp_path / "run.weights.vqn"), (tmp_path / "run.opt.vqn")
    previous = weights.read_bytes()
    if subprocess.run(["chattr", attribute, str(state)], capture_output=True).returncode != 0:
        pytest.skip("the file system or the process cannot set the file's attribute")
    try:
        loader.reset()
        graph.fast_loop(loader)            # new weights to save
        with pytest.raises(RuntimeError, match=message):
            graph.save_checkpoint(str(base))
    finally:
        subprocess.run(["chattr", "-" + attribute[1:], str(state)], check=True)
    assert weights.read_bytes() == previous
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.opt.vqn", "run.weights.vqn"]


@pytest.mark.parametrize("make", ["two symbolic links", "a hard link", "a link to the other",
                                  "two links to one new file"])
def test_a_checkpoint_whose_two_names_lead_to_one_file_is_refused(engine, tmp_path, make):
    """The file would end up holding the optimizer state alone, and the weights would be lost."""
    graph, _ = adam_graph(engine, dense_model(engine, fc=engine.DenseLayer(3, 2)))
    weights, state = tmp_path / "p.weights.vqn", tmp_path / "p.opt.vqn"
    target = tmp_path / "target"
    if make != "two links to one new file":
        target.write_bytes(b"kept")
    if make == "two symbolic links" or make == "two links to one new file":
        weights.symlink_to("target")
        state.symlink_to(str(target))
    elif make == "a hard link":
        os.link(target, weights)
        os.link(target, state)
    else:
        weights.write_bytes(b"kept")
        state.symlink_to("p.weights.vqn")
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(RuntimeError) as refused:
        graph.save_checkpoint(str(tmp_path / "p"))
    assert str(refused.value) == f"Two paths lead to one file: {weights} and {state}"
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    contents = [path.read_bytes() if path.exists() else None for path in (weights, state)]
    assert contents == ([None, None] if make == "two links to one new file" else [b"kept"] * 2)


def test_an_optimizer_state_with_a_negative_step_count_is_refused(engine, tmp_path):
    model = dense_model(engine, fc=engine.DenseLayer(3, 2))
    graph, loader = adam_graph(engine, model)
    base = tmp_path / "run"
    graph.save_checkpoint(str(base))
    state = tmp_path / "run.opt.vqn"
    state.write_bytes(struct.pack("<i", -1) + state.read_bytes()[4:])
    for p in model.parameters():
        p.data[...] = 0.5
    with pytest.raises(RuntimeError, match="^Optimizer state is truncated or damaged: .*run.opt.vqn$"):
        graph.load_checkpoint(str(base))
    assert all((np.array(p.data) == 0.5).all() for p in model.parameters())   # weights not loaded
    graph.fast_loop(loader)
    assert all(np.isfinite(np.array(p.data)).all() for p in model.parameters())


SEEDED_WEIGHTS = """
import importlib, os, sys
e = importlib.import_module(os.environ["VELQUOR_ENGINE"])
e.set_seed(1234)
layers = [e.DenseLayer(7, 5), e.Conv2dLayer(2, 3, 5, 5, 3)]
sys.stdout.write(b"".join(bytes(memoryview(p.data)) for l in layers for p in l.parameters()).hex())
"""


def test_initial_weights_repeat_after_set_seed_in_both_modules(engine):
    namespace = {}
    exec(SEEDED_WEIGHTS.replace("sys.stdout.write(", "result = ("), namespace)
    here = namespace["result"]
    exec(SEEDED_WEIGHTS.replace("sys.stdout.write(", "result = ("), namespace)
    assert namespace["result"] == here
    other = next(name for name in ENGINE_NAMES if name != ENGINE_NAME)
    assert run_python(SEEDED_WEIGHTS, module_name=other).stdout.decode() == here


def test_dropout_masks_repeat_after_set_seed(engine):
    layer = engine.DropoutLayer(0.5)
    x = np.ones((16, 16), np.float32)

    def mask():
        engine.set_seed(99)
        with engine.Tape():
            return np.array(layer(x).data) != 0

    first = mask()
    assert 0 < first.mean() < 1
    np.testing.assert_array_equal(mask(), first)


def churn(engine):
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
        churn(engine)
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
        churn(engine)
        out.backward()
    h = x_values.astype(np.float64) @ w1 + b1
    expected = ((h > 0) * w2.T) @ w1.T
    np.testing.assert_allclose(x.grad, expected, rtol=1e-5, atol=1e-6)
