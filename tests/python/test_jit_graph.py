"""JITGraph: a traced training step replayed natively for whole epochs, with progress lines,
early stopping, best-weight restore, scheduler steps and checkpoints, and the calls refused while
it runs."""
import array
import bisect
import functools
import gc
import operator
import os
import threading
import time
import weakref

import numpy as np
import pytest

from conftest import (assert_clean_exit, forks_beside_allocating_threads, run_child,
                      run_python)

f32 = np.float32


def sequential(engine, **layers):
    """A Python Module running its children in order, as users write one."""
    class Sequential(engine.Module):
        def __init__(self):
            super().__init__()
            self.stack = [self.register_module(name, layer) for name, layer in layers.items()]

        def forward(self, x):
            for layer in self.stack:
                x = layer(x)
            return x

    return Sequential()


def mlp(engine):
    return sequential(engine, fc1=engine.DenseLayer(4, 8), relu=engine.ReLULayer(),
                      fc2=engine.DenseLayer(8, 3))


def conv_net(engine):
    """Single-channel 4 x 4 images to 3 classes, with batch normalization and dropout."""
    return sequential(engine, conv=engine.Conv2dLayer(1, 2, 4, 4, 3, 1, 1), relu=engine.ReLULayer(),
                      pool=engine.MaxPool2dLayer(2, 4, 4, 2, 2, 0), flat=engine.FlattenLayer(),
                      norm=engine.BatchNorm1dLayer(8), drop=engine.DropoutLayer(0.25),
                      fc=engine.DenseLayer(8, 3))


def classes(rows, features, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.uniform(-1, 1, (rows, features)).astype(f32),
            np.eye(3, dtype=f32)[np.arange(rows) % 3])


def bias_fit(engine, learning_rate, train_targets, batch_size=1, validation_targets=None):
    """y = w x + b on inputs of zeros from zero weights: only the bias learns, and every loss is
    the mean square of the targets minus the bias."""
    layer = engine.DenseLayer(1, 1)
    for tensor in layer.parameters():
        tensor.data[:] = 0
    optimizer = engine.SGD(learning_rate)
    graph = engine.JITGraph(layer, optimizer, engine.MSELoss())

    def loader(targets):
        targets = np.asarray(targets, f32).reshape(-1, 1)
        return engine.DataLoader(np.zeros_like(targets), targets, batch_size, shuffle=False)

    train = loader(train_targets)
    validation = None if validation_targets is None else loader(validation_targets)
    graph.trace_batch(train)
    return graph, layer, optimizer, train, validation


def values(model):
    """Copies of a model's named tensors (a bare layer's parameters by position)."""
    named = (model.named_parameters() if hasattr(model, "named_parameters")
             else dict(enumerate(model.parameters())))
    return {name: np.array(tensor.data) for name, tensor in named.items()}


def assert_same(actual, expected):
    assert actual.keys() == expected.keys()
    for name, data in expected.items():
        np.testing.assert_array_equal(actual[name], data, err_msg=str(name))


# The intervals and number formats are swept natively; here the lines must reach the process's
# standard output by default.
def test_progress_lines_reach_the_standard_output_at_their_interval(engine, capfd):
    graph, _, _, train, _ = bias_fit(engine, 0.0, [1 / 3])
    graph.fast_fit(train, None, 25)
    assert capfd.readouterr().out == "".join(
        f"Epoch {j} | Train Loss: 0.111111\n" for j in range(0, 25, 2))


def test_losses_print_with_six_significant_digits(engine, capfd):
    target = np.sqrt(f32(0.41234499))
    graph, _, _, train, validation = bias_fit(engine, 0.0, [target], validation_targets=[target])
    graph.fast_fit(train, validation, 1)
    assert capfd.readouterr().out == "Epoch 0 | Train Loss: 0.412345 | Val Loss: 0.412345\n"


# Training pulls the bias to 1, the validation targets are 0: only epoch 0 improves. A scheduler
# that zeroes the learning rate on its third step shows it was stepped after epochs 0, 1 and 2
# (that it was not stepped after the stopping epoch 3 is checked natively).
def test_early_stopping_steps_the_scheduler_and_restores_the_best_epoch(engine, capfd):
    graph, layer, _, train, _ = bias_fit(engine, 0.1, [1] * 4, batch_size=2)
    graph.fast_fit(train, None, 1, verbose=False)
    best = values(layer)

    graph, layer, optimizer, train, validation = bias_fit(engine, 0.1, [1] * 4, 2, [0] * 4)
    graph.set_scheduler(engine.StepLR(optimizer, step_size=3, gamma=0.0))
    graph.fast_fit(train, validation, 10, n_iter_no_change=3)
    lines = capfd.readouterr().out.splitlines()
    assert [line.split(" |")[0] for line in lines[:4]] == [f"Epoch {j}" for j in range(4)]
    assert lines[4:] == ["Early stopping at epoch 3"]
    assert_same(values(layer), best)
    assert best[1][0] != 0

    train.reset()
    graph.fast_loop(train)
    assert_same(values(layer), best)

    graph, *_, train, validation = bias_fit(engine, 0.1, [1] * 4, 2, [0] * 4)
    graph.fast_fit(train, validation, 10, n_iter_no_change=3, verbose=False)
    assert capfd.readouterr().out == ""


# The improvement rules are swept natively; here tol and n_iter_no_change, given by position,
# must reach them: an equal loss does not improve with tol 0, and the second such epoch stops.
def test_tol_and_n_iter_no_change_reach_the_improvement_rule(engine, capfd):
    graph, *_, train, validation = bias_fit(engine, 0.0, [2, 2], validation_targets=[1.0])
    graph.fast_fit(train, validation, 10, 0.0, 2)
    assert capfd.readouterr().out.splitlines()[-1] == "Early stopping at epoch 2"


def test_zero_epochs_do_nothing(engine, capfd):
    graph, layer, optimizer, train, _ = bias_fit(engine, 0.5, [1, 2, 3])
    graph.set_scheduler(engine.StepLR(optimizer, step_size=1, gamma=0.0))
    before = values(layer)
    graph.fast_fit(train, train, 0)
    assert capfd.readouterr().out == ""
    assert_same(values(layer), before)
    assert graph.fast_loop(train) == (pytest.approx(5.0), 2)   # the pass had not been reset
    assert values(layer)[1][0] != 0                              # nor the scheduler stepped


def test_set_scheduler_none_removes_it_and_loops_return_python_numbers(engine):
    graph, layer, optimizer, train, _ = bias_fit(engine, 0.25, [1, -2, 4], batch_size=2)
    graph.set_scheduler(engine.StepLR(optimizer, step_size=1, gamma=0.0))
    graph.set_scheduler(None)
    graph.fast_fit(train, None, 3, verbose=False)
    reference, reference_layer, *_, same, _ = bias_fit(engine, 0.25, [1, -2, 4], batch_size=2)
    reference.fast_fit(same, None, 3, verbose=False)
    assert_same(values(layer), values(reference_layer))
    result = graph.fast_loop(train)
    assert result == (0.0, 0) and type(result[0]) is float and type(result[1]) is int
    assert type(graph.evaluate(train)) is float


def test_trace_returns_the_batch_loss_with_the_penalty_and_changes_no_parameter(engine):
    X, y = classes(10, 4)
    engine.set_seed(3)
    model = mlp(engine)
    for regularizer in (None, engine.L2Regularizer(0.5)):
        before = values(model)
        graph = engine.JITGraph(model, engine.SGD(0.1), engine.SoftmaxCrossEntropyLoss(),
                                regularizer)
        loader = engine.DataLoader(X, y, 4, shuffle=False)
        loss = graph.trace_batch(loader)
        assert_same(values(model), before)
        reference = engine.SoftmaxCrossEntropyLoss().forward(model(X[:4]), y[:4])
        penalty = 0.0 if regularizer is None else regularizer.apply(model.parameters())
        assert loss == f32(f32(reference) + f32(penalty))
        assert graph.fast_loop(loader)[1] == 2          # the traced batch is not run again


# The same seed, data and batches (shuffle off, a smaller last batch) through fast_loop and
# through forward, Loss.backward and Optimizer.step in Python give the same bits.
@pytest.mark.parametrize("make_model, features", [(mlp, 4), (conv_net, 16)])
def test_a_replayed_pass_equals_the_python_loop(engine, make_model, features):
    X, y = classes(11, features, seed=5)

    engine.set_seed(11)
    replayed = make_model(engine)
    graph = engine.JITGraph(replayed, engine.Adam(0.01), engine.SoftmaxCrossEntropyLoss(),
                            engine.L2Regularizer(0.01))
    loader = engine.DataLoader(X, y, 4, shuffle=False)
    graph.trace_batch(loader)
    loader.reset()
    replayed_sum, batches = graph.fast_loop(loader)
    assert batches == 3

    engine.set_seed(11)
    by_hand = make_model(engine)
    optimizer, loss_fn = engine.Adam(0.01), engine.SoftmaxCrossEntropyLoss()
    penalty = engine.L2Regularizer(0.01)
    optimizer.set_parameters(by_hand.parameters())
    # The trace's forward: running statistics and dropout draws.
    loss_fn.forward(by_hand(X[:4]), y[:4])
    loss_fn.backward()
    hand_sum = f32(0)
    for start in range(0, 11, 4):
        optimizer.zero_grad()
        value = f32(loss_fn.forward(by_hand(X[start:start + 4]), y[start:start + 4]))
        loss_fn.backward()
        value = f32(value + f32(penalty.apply(by_hand.parameters())))
        optimizer.step()
        hand_sum = f32(hand_sum + value)

    assert f32(replayed_sum) == hand_sum
    assert_same(values(replayed), values(by_hand))


def test_loops_need_a_successful_trace(engine):
    class Failing(engine.Module):
        def forward(self, x):
            raise ValueError("inside forward")

    class Nothing(engine.Module):
        def forward(self, x):
            return None

    X, y = classes(4, 4)
    loader = engine.DataLoader(X, y, 2, shuffle=False)
    calls = [lambda g: g.fast_loop(loader), lambda g: g.evaluate(loader),
             lambda g: g.fast_fit(loader, loader, 2)]
    graphs = []
    for model, error, message in ((Failing(), ValueError, "inside forward"),
                                  (Nothing(), RuntimeError, "forward returned no tensor"),
                                  (None, None, None)):
        graph = engine.JITGraph(model or mlp(engine), engine.SGD(), engine.MSELoss())
        if model is not None:
            loader.reset()
            with pytest.raises(error, match=message):
                graph.trace_batch(loader)
        graphs.append(graph)
    for graph in graphs:
        for call in calls:
            with pytest.raises(RuntimeError, match="no traced graph"):
                call(graph)

    graph = graphs[-1]
    loader.reset()
    graph.trace_batch(loader)
    loader.next_batch(engine.Tensor(X), engine.Tensor(y))
    exhausted = r"^DataLoader exhausted before JIT trace\. Reset it first\.$"
    with pytest.raises(RuntimeError, match=exhausted):
        graph.trace_batch(loader)
    assert graph.fast_loop(loader) == (0.0, 0)     # still traced


def test_a_traced_forward_cannot_run_its_own_graph(engine):
    class Meddling(engine.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", engine.DenseLayer(4, 3))
            self.errors = []

        def forward(self, x):
            loader = engine.DataLoader(*classes(2, 4), 1)
            for call in (lambda: self.graph.trace_batch(loader),
                         lambda: self.graph.fast_loop(loader),
                         lambda: self.graph.fast_fit(loader, None, 1),
                         lambda: self.graph.set_scheduler(None)):
                with pytest.raises(RuntimeError, match="already running") as error:
                    call()
                self.errors.append(error)
            return self.fc(x)

    model = Meddling()
    model.graph = engine.JITGraph(model, engine.SGD(0.1), engine.MSELoss())
    loader = engine.DataLoader(*classes(4, 4), 2)
    model.graph.trace_batch(loader)
    assert len(model.errors) == 4
    assert model.graph.fast_loop(loader)[1] == 1


@pytest.mark.parametrize("call", [
    lambda e, m, o, l, d: e.JITGraph(None, o, l),
    lambda e, m, o, l, d: e.JITGraph(m, None, l),
    lambda e, m, o, l, d: e.JITGraph(m, o, None),
    lambda e, m, o, l, d: e.JITGraph(m, o, l).trace_batch(None),
    lambda e, m, o, l, d: e.JITGraph(m, o, l).fast_loop(None),
    lambda e, m, o, l, d: e.JITGraph(m, o, l).evaluate(None),
    lambda e, m, o, l, d: e.JITGraph(m, o, l).fast_fit(None, d, 1),
    lambda e, m, o, l, d: e.JITGraph(m, o, l).fast_fit(d, d, 1.5),
])
def test_none_and_wrong_types_are_type_errors(engine, call):
    X, y = classes(4, 4)
    with pytest.raises(TypeError):
        call(engine, mlp(engine), engine.SGD(), engine.MSELoss(), engine.DataLoader(X, y, 2))


def fitting(engine, tmp_path):
    rng = np.random.default_rng(1)
    X = rng.standard_normal((2048, 64)).astype(f32)
    y = np.eye(10, dtype=f32)[rng.integers(0, 10, 2048)]
    model = sequential(engine, fc1=engine.DenseLayer(64, 128), relu=engine.ReLULayer(),
                       fc2=engine.DenseLayer(128, 10))
    graph = engine.JITGraph(model, engine.SGD(0.01), engine.SoftmaxCrossEntropyLoss())
    loader = engine.DataLoader(X, y, 32)
    graph.trace_batch(loader)
    return functools.partial(graph.fast_fit, loader, None, 2, verbose=False)


def checkpointing(engine, tmp_path, member):
    # 48 MB to write or read: a model of 16 MB and Adam's two moments of it.
    X = np.ones((4, 2048), f32)
    model = sequential(engine, fc=engine.DenseLayer(2048, 2048))
    graph = engine.JITGraph(model, engine.Adam(0.01), engine.MSELoss())
    loader = engine.DataLoader(X, X, 4)
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    base = str(tmp_path / "ckpt")
    graph.save_checkpoint(base)
    return functools.partial(getattr(graph, member), base)


@pytest.mark.parametrize("make_call", [
    fitting,
    functools.partial(checkpointing, member="save_checkpoint"),
    functools.partial(checkpointing, member="load_checkpoint"),
], ids=["fast_fit", "save_checkpoint", "load_checkpoint"])
def test_a_python_thread_runs_while_the_graph_trains_or_checkpoints(engine, tmp_path, make_call):
    call = make_call(engine, tmp_path)
    stamps, stop, started = array.array("q"), threading.Event(), threading.Event()

    def spin():
        started.set()
        while not stop.is_set():
            stamps.append(time.perf_counter_ns())

    def spun_between(begin, end):
        # A reading taken before `begin` may still be appended after the bisection.
        first_after = bisect.bisect_right(stamps, begin)
        return first_after < len(stamps) and begin < stamps[first_after] < end

    # The clock readings at both ends of the call run with it as one native sequence, with no
    # bytecode in between at which this thread could hand the GIL over: a reading of the
    # spinning thread's that falls between them was taken while the call ran. A busy machine
    # may not schedule that thread within one call; a call that kept the GIL never lets it in.
    thread = threading.Thread(target=spin)
    thread.start()
    started.wait()
    try:
        for _ in range(10):
            begin, _, end = map(operator.call, (time.perf_counter_ns, call, time.perf_counter_ns))
            if spun_between(begin, end):
                break
        else:
            pytest.fail("the other thread never ran while the call ran")
    finally:
        stop.set()
        thread.join()


def test_the_graph_keeps_its_python_model_and_traced_results_alive(engine):
    """A Python model referenced by nothing but the graph, whose forward returns a tensor only
    Python owns (a direct-path result), still replays; a cycle through the graph is collected."""
    class Scaled(engine.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", engine.DenseLayer(4, 3))

        def forward(self, x):
            return self.fc(x) * 2.0

    class Constant(engine.Module):
        def forward(self, x):
            return engine.Tensor(np.full((2, 3), 0.5, f32))

    X, y = classes(6, 4)
    predictions = {
        Scaled: lambda weights, x: 2 * (x @ weights["fc.weight"] + weights["fc.bias"]),
        Constant: lambda weights, x: np.full((len(x), 3), 0.5),
    }
    for make, predict in predictions.items():
        model = make()
        weights = {name: data.astype(np.float64) for name, data in values(model).items()}
        alive = weakref.ref(model)
        graph = engine.JITGraph(model, engine.SGD(0.1), engine.MSELoss())
        del model
        gc.collect()
        assert alive() is not None, make.__name__
        loader = engine.DataLoader(X, y, 2, shuffle=False)
        graph.trace_batch(loader)
        [engine.Tensor(np.full((2, 3), -1, f32)) for _ in range(50)]   # reuse freed memory
        gc.collect()
        expected = np.mean((predict(weights, X[2:].astype(np.float64)) - y[2:]) ** 2)
        assert graph.evaluate(loader) == pytest.approx(expected, rel=1e-5), make.__name__

    # Cycles through the graph: to the model it keeps, and through a Python submodule that the
    # traced tape keeps and that points back at the model.
    class Part(engine.Module):
        def __init__(self, owner):
            super().__init__()
            self.owner = owner

        def forward(self, x):
            return self.owner.fc(x)

    class Whole(Scaled):
        def __init__(self):
            super().__init__()
            self.part = Part(self)

        def forward(self, x):
            return self.part(x)

    for make in (Scaled, Whole):
        model = make()
        model.graph = engine.JITGraph(model, engine.SGD(0.1), engine.MSELoss())
        model.graph.trace_batch(engine.DataLoader(X, y, 2))
        alive = weakref.ref(model)
        del model
        gc.collect()
        assert alive() is None, make.__name__


def test_a_traced_batch_that_the_forward_keeps_stays_whole(engine):
    class Keeping(engine.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", engine.DenseLayer(4, 3))

        def forward(self, x):
            self.kept = x
            return self.fc(x)

    X, y = classes(6, 4)
    model = Keeping()
    graph = engine.JITGraph(model, engine.SGD(0.1), engine.MSELoss())
    graph.trace_batch(engine.DataLoader(X, y, 2, shuffle=False))
    graph.trace_batch(engine.DataLoader(X[2:], y[2:], 2, shuffle=False))   # the first tape goes
    del graph
    gc.collect()
    [engine.Tensor(np.full((2, 4), -1, f32)) for _ in range(50)]   # reuse freed memory
    np.testing.assert_array_equal(model.kept.data, X[2:4])


def test_the_loss_and_optimizer_outlive_the_graph_soundly(engine):
    X, y = classes(6, 4)
    loss_fn, optimizer = engine.MSELoss(), engine.SGD(0.1)
    graph = engine.JITGraph(mlp(engine), optimizer, loss_fn)
    graph.trace_batch(engine.DataLoader(X, y, 2))
    del graph
    gc.collect()
    [engine.Tensor(np.full((2, 3), -1, f32)) for _ in range(50)]   # reuse freed memory
    with pytest.raises(RuntimeError):
        loss_fn.backward()          # unbound: the traced tensors are gone
    optimizer.step()                # bound to nothing any more
    optimizer.zero_grad()


def test_checkpoints_round_trip_into_a_fresh_graph(engine, tmp_path):
    X, y = classes(10, 16)
    engine.set_seed(1)
    model, optimizer = conv_net(engine), engine.Adam(0.01)
    graph = engine.JITGraph(model, optimizer, engine.SoftmaxCrossEntropyLoss())
    loader = engine.DataLoader(X, y, 4)
    graph.trace_batch(loader)
    graph.fast_fit(loader, None, 3, verbose=False)
    base = str(tmp_path / "run")
    graph.save_checkpoint(base)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.opt.vqn", "run.weights.vqn"]

    engine.set_seed(2)
    fresh, fresh_optimizer = conv_net(engine), engine.Adam(0.01)
    other = engine.JITGraph(fresh, fresh_optimizer, engine.SoftmaxCrossEntropyLoss())
    other.trace_batch(engine.DataLoader(X, y, 4))
    other.load_checkpoint(base)
    assert_same(values(fresh), values(model))
    model.eval()
    fresh.eval()
    np.testing.assert_array_equal(fresh.predict(X).data, model.predict(X).data)

    # The optimizer's state came along: the next epochs match bit for bit.
    for g, l in ((graph, engine.DataLoader(X, y, 4, shuffle=False)),
                 (other, engine.DataLoader(X, y, 4, shuffle=False))):
        l.reset()
        g.fast_loop(l)
    assert_same(values(fresh), values(model))


def test_checkpoint_files_that_are_missing_damaged_or_unwritable(engine, tmp_path):
    X, y = classes(8, 4)
    engine.set_seed(4)
    model = mlp(engine)
    graph = engine.JITGraph(model, engine.Adam(0.01), engine.SoftmaxCrossEntropyLoss())
    loader = engine.DataLoader(X, y, 4)
    graph.trace_batch(loader)
    graph.fast_fit(loader, None, 2, verbose=False)
    before = values(model)

    graph.load_checkpoint(str(tmp_path / "nothing"))                   # silently nothing
    with pytest.raises(RuntimeError, match="Cannot open file for writing"):
        graph.save_checkpoint(str(tmp_path / "missing" / "run"))
    base = tmp_path / "run"
    graph.save_checkpoint(str(base))
    weights = (tmp_path / "run.weights.vqn").read_bytes()
    for damaged in ("run.weights.vqn", "run.opt.vqn"):
        path = tmp_path / damaged
        good = path.read_bytes()
        path.write_bytes(good[:len(good) // 2])
        engine.set_seed(9)
        target = mlp(engine)
        target_graph = engine.JITGraph(target, engine.Adam(0.01), engine.SoftmaxCrossEntropyLoss())
        target_graph.trace_batch(engine.DataLoader(X, y, 4))
        untouched = values(target)
        with pytest.raises(RuntimeError):
            target_graph.load_checkpoint(str(base))
        assert_same(values(target), untouched)
        path.write_bytes(good)
    assert (tmp_path / "run.weights.vqn").read_bytes() == weights
    assert_same(values(model), before)


def test_sgd_checkpoints_have_an_empty_state_file(engine, tmp_path):
    graph, layer, *_ = bias_fit(engine, 0.1, [1.0])
    graph.save_checkpoint(str(tmp_path / "sgd"))
    assert (tmp_path / "sgd.opt.vqn").read_bytes() == b""
    graph.load_checkpoint(str(tmp_path / "sgd"))


def test_documentation(engine):
    graph = engine.JITGraph
    assert graph.__doc__ == "High-performance compiled training loop executor."
    docs = {name: getattr(graph, name).__doc__ for name in (
        "__init__", "trace_batch", "fast_loop", "evaluate", "fast_fit", "save_checkpoint",
        "load_checkpoint", "set_scheduler")}
    assert docs["__init__"].endswith(
        "Bind the model, optimizer, and loss function to the JIT compiler.\n")
    assert docs["fast_loop"].endswith("-> tuple[float, int]\n\nRun a full epoch natively.\n")
    assert ("tol: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-05, "
            "n_iter_no_change: typing.SupportsInt | typing.SupportsIndex = 10, "
            "verbose: bool = True") in docs["fast_fit"]
    assert docs["fast_fit"].endswith("Train the JIT graph natively with early stopping.\n")
    assert docs["evaluate"].endswith(
        "-> float\n\nEvaluate the model without accumulating gradients.\n")
    names = list(vars(engine))   # in registration order
    assert names.index("Conv2dLayer") < names.index("JITGraph") < names.index("MaxPool2dLayer")


def in_training_mode(engine, dropout):
    """A dropout layer in training mode zeroes some of 256 ones (all but surely)."""
    return bool((dropout(engine.Tensor(np.ones((1, 256), f32))).data == 0).any())


@pytest.mark.parametrize("run", [
    lambda graph, train, too_wide: graph.evaluate(too_wide),
    lambda graph, train, too_wide: graph.fast_fit(train, too_wide, 2, verbose=False),
], ids=["evaluate", "fast_fit"])
def test_a_failed_validation_pass_leaves_the_model_in_training_mode(engine, run):
    X, y = classes(8, 4)
    drop = engine.DropoutLayer(0.5)
    graph = engine.JITGraph(sequential(engine, fc=engine.DenseLayer(4, 3), drop=drop),
                            engine.SGD(0.1), engine.SoftmaxCrossEntropyLoss())
    train = engine.DataLoader(X, y, 4)
    graph.trace_batch(train)
    too_wide = engine.DataLoader(np.hstack([X, X[:, :1]]), y, 4)
    with pytest.raises(ValueError):
        run(graph, train, too_wide)
    assert in_training_mode(engine, drop)


def test_training_loops_refuse_an_optimizer_bound_to_other_parameters(engine):
    X, y = classes(8, 4)
    optimizer = engine.SGD(0.1)
    first, second = mlp(engine), mlp(engine)
    graphs = [engine.JITGraph(model, optimizer, engine.SoftmaxCrossEntropyLoss())
              for model in (first, second)]
    loader = engine.DataLoader(X, y, 4, shuffle=False)
    for graph in graphs:
        loader.reset()
        graph.trace_batch(loader)
    before = values(first), values(second)
    loader.reset()
    for call in (lambda: graphs[0].fast_loop(loader),
                 lambda: graphs[0].fast_fit(loader, None, 1, verbose=False)):
        with pytest.raises(RuntimeError, match="call trace_batch again"):
            call()
    assert_same(values(first), before[0])
    assert_same(values(second), before[1])
    assert graphs[0].evaluate(loader) > 0      # steps nothing, so it still runs

    # A binding made by hand counts the same; binding the traced list again restores it.
    optimizer.set_parameters(first.parameters())
    loader.reset()
    assert graphs[0].fast_loop(loader)[1] == 2
    with pytest.raises(RuntimeError, match="call trace_batch again"):
        graphs[1].fast_loop(loader)
    assert_same(values(second), before[1])
    loader.reset()
    graphs[1].trace_batch(loader)
    assert graphs[1].fast_loop(loader)[1] == 1


def test_set_scheduler_refuses_a_scheduler_of_another_optimizer(engine):
    graph, layer, optimizer, train, _ = bias_fit(engine, 0.25, [2.0])
    graph.set_scheduler(engine.StepLR(optimizer, 1, 0.0))    # no learning after the first epoch
    with pytest.raises(ValueError, match="another optimizer"):
        graph.set_scheduler(engine.StepLR(engine.SGD(0.25), 1, 1.0))
    graph.fast_fit(train, None, 3, verbose=False)
    one_epoch, one_epoch_layer, _, one_epoch_train, _ = bias_fit(engine, 0.25, [2.0])
    one_epoch.fast_fit(one_epoch_train, None, 1, verbose=False)
    assert_same(values(layer), values(one_epoch_layer))


# --- Ctrl-C -------------------------------------------------------------------------------------

CHILD_PRELUDE = """
import importlib, os, signal, sys, threading, time
os.environ["OMP_NUM_THREADS"] = "1"   # steady step times on a busy machine
import numpy as np
e = importlib.import_module(os.environ["VELQUOR_ENGINE"])
f32 = np.float32

class Twins(e.Module):
    # Two equal layers whose outputs are added get equal gradients: every completed step leaves
    # them equal, a step stopped half-way would not.
    def __init__(self):
        super().__init__()
        self.a = self.register_module("a", e.DenseLayer(4, 256))
        self.b = self.register_module("b", e.DenseLayer(4, 256))
        self.hidden = self.register_module("hidden", e.DenseLayer(256, 256))
        self.drop = self.register_module("drop", e.DropoutLayer(0.5))
        self.out = self.register_module("out", e.DenseLayer(256, 1))
        for mine, twin in zip(self.a.parameters(), self.b.parameters()):
            twin.data[:] = mine.data

    def forward(self, x):
        return self.out(self.drop(self.hidden(self.a(x) + self.b(x))))

def snapshot(model):
    return {name: np.array(t.data) for name, t in model.named_parameters().items()}

def in_training_mode(model):
    return bool((model.drop(e.Tensor(np.ones((1, 256), f32))).data == 0).any())

rng = np.random.default_rng(0)
X = rng.uniform(-1, 1, (1_000_000, 4)).astype(f32)   # passes of many seconds: a row a batch
y = rng.uniform(-1, 1, (1_000_000, 1)).astype(f32)
model = Twins()
graph = e.JITGraph(model, e.SGD(0.001), e.MSELoss())
graph.trace_batch(e.DataLoader(X[:8], y[:8], 4))
"""

def test_ctrl_c_stops_each_loop_between_two_steps():
    # Each call runs one pass over `long`, of many seconds: Ctrl-C must stop it long before the
    # pass could end.
    code = CHILD_PRELUDE + """
calls = {
    "fast_fit": lambda: graph.fast_fit(e.DataLoader(X[:8], y[:8], 4), long, 1000, verbose=False),
    "fast_loop": lambda: graph.fast_loop(long),
    "evaluate": lambda: graph.evaluate(long),
}
for name, call in calls.items():
    long = e.DataLoader(X, y, 1, shuffle=False)
    before = snapshot(model)
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        call()
        raise AssertionError(name + ": not interrupted")
    except KeyboardInterrupt:
        pass
    assert long.has_next(), name + ": interrupted only once the pass was over"
    after = snapshot(model)
    assert all(np.isfinite(data).all() for data in after.values()), name
    for key in ("weight", "bias"):
        np.testing.assert_array_equal(after["a." + key], after["b." + key], err_msg=name)
    changed = any(not np.array_equal(after[key], before[key]) for key in after)
    assert changed == (name != "evaluate"), name
    assert in_training_mode(model), name

    graph.fast_fit(e.DataLoader(X[:8], y[:8], 4), None, 2, verbose=False)
    again = snapshot(model)
    assert any(not np.array_equal(again[key], after[key]) for key in again), name
    np.testing.assert_array_equal(again["a.weight"], again["b.weight"], err_msg=name)
    print(name)
"""
    process = run_python(code, check=False)
    assert process.returncode == 0, process.stderr.decode()
    assert process.stdout.decode().split() == ["fast_fit", "fast_loop", "evaluate"]


def test_a_loop_in_another_thread_runs_to_its_end(engine):
    # Signal handlers run in the main thread only: a loop elsewhere finds that out at its first
    # check, after one poll interval, and carries on.
    def in_thread(call):
        thread = threading.Thread(target=call)
        thread.start()
        thread.join()

    targets = [2.0] * 400_000      # long enough to be checked at least once
    results = []
    for run in (lambda call: call(), in_thread):
        graph, layer, _, train, _ = bias_fit(engine, 0.25, targets)
        run(lambda: results.append((graph.fast_loop(train), values(layer))))
    (main_losses, main_values), (thread_losses, thread_values) = results
    assert thread_losses == main_losses
    assert thread_losses[1] == len(targets) - 1
    assert_same(thread_values, main_values)


@pytest.mark.parametrize("delay", [0.0, 0.15])
def test_the_interpreter_exits_normally_while_a_daemon_thread_fits(delay):
    # Before and after the fit's first check: a check that the finalizing interpreter ends
    # parks the thread soundly, and a loop past it no longer asks for the GIL.
    code = CHILD_PRELUDE + f"""
started = threading.Event()
def fit():
    started.set()
    graph.fast_fit(e.DataLoader(X, y, 1), None, 1000, verbose=False)
threading.Thread(target=fit, daemon=True).start()
started.wait()
time.sleep({delay})
"""
    process = run_python(code, check=False)
    assert process.returncode == 0, process.stderr.decode()
    assert not process.stderr, process.stderr.decode()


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


# --- fork -----------------------------------------------------------------------------------------

# A child of fork() runs only the thread that forked. Each child here forks while another thread
# is inside a call of `graph` and must be able to use the graph: a claim of a call that never ends
# in the child would refuse every call there. Exit status 3: refused; 4: another failure.
FORK_PRELUDE = """
    import tempfile, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)    # fork() in a multi-threaded process
    folder = tempfile.mkdtemp()
    rng = np.random.default_rng(0)
    X = rng.standard_normal((256, 32)).astype(np.float32)
    y = np.eye(4, dtype=np.float32)[rng.integers(0, 4, 256)]
    class Net(e.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", e.DenseLayer(32, 4))
        def forward(self, x):
            return self.fc(x)
    graph = e.JITGraph(Net(), e.Adam(0.01), e.SoftmaxCrossEntropyLoss())
    graph.trace_batch(e.DataLoader(X, y, 16))

    def use_graph_in_child():
        try:
            base = os.path.join(folder, "child" + str(os.getpid()))
            graph.save_checkpoint(base)
            graph.load_checkpoint(base)
            loader = e.DataLoader(X, y, 16)
            graph.trace_batch(loader)
            graph.fast_fit(loader, loader, 1, verbose=False)
            status = 0
        except RuntimeError as error:
            status = 3 if "already running" in str(error) else 4
        except BaseException:
            status = 4
        os._exit(status)

    def statuses(forks, between=lambda: None):
        seen = []
        for _ in range(forks):
            between()
            pid = os.fork()
            if pid == 0:
                use_graph_in_child()
            seen.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        return seen
"""

# Inside a progress line's write the other thread is in `fast_fit` for certain: the fork falls in
# its call every time. A fork from inside the forking thread's own call keeps that call's claim.
FORKS_INSIDE_CALLS = FORK_PRELUDE + """
    class Stalling:
        def __init__(self):
            self.writing, self.forked = threading.Event(), threading.Event()
        def write(self, text):
            self.writing.set()
            self.forked.wait()
    out = Stalling()
    sys.stdout = out
    def fit():
        graph.fast_fit(e.DataLoader(X, y, 16), None, 1, verbose=True)
    fitting = threading.Thread(target=fit)
    fitting.start()
    out.writing.wait()
    beside = statuses(5)
    out.forked.set()
    fitting.join()

    class Forking(Net):
        def __init__(self):
            super().__init__()
            self.inside = []
        def forward(self, x):
            if not self.inside:
                pid = os.fork()
                if pid == 0:
                    try:
                        own.save_checkpoint(os.path.join(folder, "own"))
                        os._exit(0)
                    except RuntimeError as error:
                        os._exit(3 if "already running" in str(error) else 4)
                self.inside.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
            return self.fc(x)
    forking = Forking()
    own = e.JITGraph(forking, e.SGD(0.1), e.SoftmaxCrossEntropyLoss())
    own.trace_batch(e.DataLoader(X, y, 16))
    sys.stdout = sys.__stdout__
    print(*beside, *forking.inside)
"""


@forks_beside_allocating_threads
def test_a_forked_child_finds_only_the_forking_threads_calls_running():
    process = run_child(FORKS_INSIDE_CALLS)
    assert_clean_exit(process, ["0"] * 5 + ["3"])


# Forks at random moments beside checkpoint calls and training loops, which run without the GIL.
FORKS_BESIDE_CALLS = FORK_PRELUDE + """
    stop = threading.Event()
    def busy():
        loader = e.DataLoader(X, y, 16)
        while not stop.is_set():
            {call}
    thread = threading.Thread(target=busy)
    thread.start()
    seen = statuses({forks}, between=lambda: time.sleep(0.002))
    stop.set()
    thread.join()
    print(sum(status != 0 for status in seen), sorted(set(seen)))
"""


@forks_beside_allocating_threads
@pytest.mark.parametrize("call", [
    "graph.save_checkpoint(os.path.join(folder, 'parent'))",
    "graph.fast_fit(loader, None, 2, verbose=False)",
], ids=["save_checkpoint", "fast_fit"])
def test_children_forked_beside_graph_calls_can_use_the_graph(call):
    process = run_child(FORKS_BESIDE_CALLS.format(call=call, forks=100))
    assert_clean_exit(process, ["0", "[0]"])
