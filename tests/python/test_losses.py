"""Losses and the L2 regularizer from Python: values and gradients against NumPy, the tape
walk of `backward`, refused arguments and the lifetime of the tensors a loss binds."""
import gc
import re
import threading
import weakref

import numpy as np
import pytest

from conftest import assert_documented, run_python

f32 = np.float32


def tensor(engine, values, requires_grad=False):
    t = engine.Tensor(np.asarray(values, dtype=f32))
    t.requires_grad = requires_grad
    return t


def softmax_cross_entropy_reference(logits, targets):
    """Value and gradient in float64; a class whose target is 0 adds nothing to the value."""
    x = logits.astype(np.float64)
    t = targets.astype(np.float64)
    shifted = x - x.max(axis=1, keepdims=True)
    log_sum = np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    rows = x.shape[0]
    softmax = np.exp(shifted - log_sum)
    terms = np.multiply(shifted - log_sum, t, where=t != 0, out=np.zeros_like(x))
    return -terms.sum() / rows, (softmax - t) / rows


def one_hot(rng, rows, classes):
    return np.eye(classes, dtype=f32)[rng.integers(0, classes, rows)]


# Every row count over the vector body and its tail is swept natively; here the logits and
# targets must reach the loss as rows of classes, and the gradient come back in their shape.
@pytest.mark.parametrize("rows, classes", [(3, 10), (17, 3)])
def test_softmax_cross_entropy_agrees_with_a_float64_reference(engine, rows, classes):
    rng = np.random.default_rng(rows * 100 + classes)
    logits = (rng.standard_normal((rows, classes)) * 4).astype(f32)
    targets = one_hot(rng, rows, classes)
    predictions = tensor(engine, logits, requires_grad=True)
    loss = engine.SoftmaxCrossEntropyLoss()
    value = loss.forward(predictions, tensor(engine, targets))
    loss.backward()
    expected_value, expected_grad = softmax_cross_entropy_reference(logits, targets)
    # a few float32 roundings of the value and of each gradient element
    np.testing.assert_allclose(value, expected_value, rtol=2e-6, atol=1e-7)
    np.testing.assert_allclose(predictions.grad, expected_grad, rtol=2e-6, atol=1e-8)


@pytest.mark.parametrize("logits, targets", [
    ([[0, -np.inf, 1]], [[0, 0, 1]]),
    ([[-np.inf, 2, 0, -np.inf], [1, -np.inf, 1, 3]], [[0, 0.25, 0.75, 0], [0.5, 0, 0, 0.5]]),
])
def test_a_class_masked_by_minus_infinity_adds_nothing(engine, logits, targets):
    logits, targets = np.array(logits, f32), np.array(targets, f32)
    predictions = tensor(engine, logits, requires_grad=True)
    loss = engine.SoftmaxCrossEntropyLoss()
    value = loss.forward(predictions, tensor(engine, targets))
    loss.backward()
    expected_value, expected_grad = softmax_cross_entropy_reference(logits, targets)
    np.testing.assert_allclose(value, expected_value, rtol=2e-6)   # 0.3133 for the first
    np.testing.assert_allclose(predictions.grad, expected_grad, rtol=2e-6, atol=1e-8)


# Logits and targets must both hold exactly rows x classes elements; the targets' shape is not
# read. One-hot targets one class too wide would otherwise pair row 1's logits with the tail of
# row 0's targets.
@pytest.mark.parametrize("logits_shape, targets_shape, refused", [
    ((2, 3), (2, 4), "rows * classes targets, got 8 targets for logits of shape [2, 3]"),
    ((2, 3), (5,), "rows * classes targets, got 5 targets for logits of shape [2, 3]"),
    ((2, 2, 2), (2, 2), "rows * classes logits, got logits of shape [2, 2, 2]"),
    ((2, 2, 2), (2, 2, 2), "rows * classes logits, got logits of shape [2, 2, 2]"),
    ((2, 3), (6,), None),
    ((2, 3, 1), (2, 3), None),
])
def test_softmax_cross_entropy_needs_rows_times_classes_logits_and_targets(
        engine, logits_shape, targets_shape, refused):
    rng = np.random.default_rng(7)
    logits = rng.standard_normal(logits_shape).astype(f32)
    targets = rng.uniform(0, 1, targets_shape).astype(f32)
    predictions = tensor(engine, logits, requires_grad=True)
    loss = engine.SoftmaxCrossEntropyLoss()
    if refused:
        with pytest.raises(ValueError, match=re.escape(refused) + "$"):
            loss.forward(predictions, tensor(engine, targets))
        return
    value = loss.forward(predictions, tensor(engine, targets))
    loss.backward()
    rows, classes = logits_shape[:2]
    expected_value, expected_grad = softmax_cross_entropy_reference(
        logits.reshape(rows, classes), targets.reshape(rows, classes))
    np.testing.assert_allclose(value, expected_value, rtol=2e-6)
    np.testing.assert_allclose(np.array(predictions.grad).reshape(rows, classes), expected_grad,
                               rtol=2e-6, atol=1e-8)


def test_a_loader_whose_targets_are_wider_than_the_output_is_refused(engine):
    model = engine.DenseLayer(4, 3)
    graph = engine.JITGraph(model, engine.SGD(0.1), engine.SoftmaxCrossEntropyLoss())
    rng = np.random.default_rng(3)
    features = rng.standard_normal((6, 4)).astype(f32)
    targets = np.eye(4, dtype=f32)[np.arange(6) % 3]   # one class too many
    with pytest.raises(ValueError, match="rows \\* classes targets"):
        graph.trace_batch(engine.DataLoader(features, targets, 2, shuffle=False))


# A padding row (every logit -inf, every target 0) adds nothing to the value and nothing to the
# gradient, so an SGD step keeps the weights finite; a padding row with a positive target has
# every class at probability 0: the value is +inf and the gradient -target / rows.
@pytest.mark.parametrize("padding_targets, value", [([0, 0, 0], 0.3132617), ([0, 1, 0], np.inf)])
def test_a_fully_masked_row(engine, padding_targets, value):
    logits = np.array([[0, -np.inf, 1], [-np.inf] * 3], f32)
    targets = np.array([[0, 0, 1], padding_targets], f32)
    predictions = tensor(engine, logits, requires_grad=True)
    loss = engine.SoftmaxCrossEntropyLoss()
    assert loss.forward(predictions, tensor(engine, targets)) == pytest.approx(value / 2, rel=1e-6)
    loss.backward()
    expected_value, expected_grad = softmax_cross_entropy_reference(logits[:1], targets[:1])
    np.testing.assert_allclose(predictions.grad[0], expected_grad[0] / 2, rtol=2e-6, atol=1e-8)
    np.testing.assert_array_equal(predictions.grad[1], -targets[1] / 2)


def test_a_padding_row_keeps_a_trained_model_finite(engine):
    class MaskedRows(engine.Module):
        """A dense layer whose second output row is masked out by -inf."""
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", engine.DenseLayer(2, 3))
            self.mask = tensor(engine, [[0, 0, 0], [-np.inf] * 3])

        def forward(self, x):
            return self.fc(x) + self.mask

    model = MaskedRows()
    graph = engine.JITGraph(model, engine.SGD(0.5), engine.SoftmaxCrossEntropyLoss())
    features = np.array([[1, 2], [3, 4]], f32)
    targets = np.array([[1, 0, 0], [0, 0, 0]], f32)
    loader = engine.DataLoader(features, targets, 2, shuffle=False)
    assert np.isfinite(graph.trace_batch(loader))
    loader.reset()
    loss, batches = graph.fast_loop(loader)
    assert np.isfinite(loss) and batches == 1
    for name, parameter in model.named_parameters().items():
        assert np.isfinite(parameter.data).all(), name


def test_mse_value_gradient_and_call_alias(engine):
    rng = np.random.default_rng(1)
    p_values, t_values = rng.standard_normal((2, 4, 3)).astype(f32)
    predictions = tensor(engine, p_values, requires_grad=True)
    targets = tensor(engine, t_values)
    loss = engine.MSELoss()
    value = loss.forward(predictions, targets)
    assert loss(predictions, targets) == value
    loss.backward()
    diff = p_values.astype(np.float64) - t_values
    np.testing.assert_allclose(value, (diff ** 2).mean(), rtol=1e-6)
    np.testing.assert_allclose(predictions.grad, 2 * diff / diff.size, rtol=1e-6)


def recorded_output(engine, w):
    x = tensor(engine, [[1.0, 2.0], [3.0, 4.0]])
    return x @ w


def test_backward_walks_the_current_tape_and_resets_it(engine):
    w = tensor(engine, [[0.5], [-0.5]], requires_grad=True)
    loss = engine.MSELoss()
    loss.forward(recorded_output(engine, w), tensor(engine, [[0.0], [0.0]]))
    loss.backward()
    # out = [-0.5, -0.5], dL/dout = out, dL/dw = x.T @ out
    first = w.grad.copy()
    np.testing.assert_allclose(first, [[-2.0], [-3.0]])
    loss.backward()  # the tape was reset: only the output's gradient grows, w's stays
    np.testing.assert_array_equal(w.grad, first)


def test_backward_with_retain_graph_adds_the_same_gradients_again(engine):
    w = tensor(engine, [[0.5], [-0.5]], requires_grad=True)
    loss = engine.MSELoss()
    out = recorded_output(engine, w)
    loss.forward(out, tensor(engine, [[0.0], [0.0]]))
    loss.backward(retain_graph=True)
    first = w.grad.copy()
    out.grad[...] = 0.0  # the second walk starts from the loss derivative alone again
    loss.backward(True)
    np.testing.assert_allclose(w.grad, 2 * first)
    loss.backward()  # leaves the thread's tape reset for the tests that follow


def test_backward_on_a_thread_without_a_tape_adds_the_loss_derivative(engine):
    predictions = tensor(engine, [1.0, 3.0], requires_grad=True)
    loss = engine.MSELoss()
    loss.forward(predictions, tensor(engine, [0.0, 0.0]))
    failures = []

    def run():
        try:
            loss.backward()
        except Exception as error:  # reported below, in the test's thread
            failures.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert not failures
    assert predictions.grad.tolist() == [1.0, 3.0]


@pytest.mark.parametrize("call, error", [
    (lambda e, t: e.MSELoss().forward(None, t), TypeError),
    (lambda e, t: e.SoftmaxCrossEntropyLoss().forward(t, None), TypeError),
    (lambda e, t: e.MSELoss().forward(t, tensor(e, [1.0, 2.0, 3.0])), ValueError),
    (lambda e, t: e.SoftmaxCrossEntropyLoss()(t, tensor(e, [[1.0], [2.0], [3.0]])), ValueError),
    (lambda e, t: e.MSELoss().backward(), RuntimeError),
    (lambda e, t: e.L2Regularizer().apply([t, None]), TypeError),
    (lambda e, t: e.L2Regularizer().apply(None), TypeError),
    (lambda e, t: e.Loss(), TypeError),
    (lambda e, t: e.Regularizer(), TypeError),
])
def test_refused_arguments(engine, call, error):
    with pytest.raises(error):
        call(engine, tensor(engine, [[1.0, 2.0], [3.0, 4.0]], requires_grad=True))


def test_a_refused_forward_keeps_the_previous_binding(engine):
    predictions = tensor(engine, [2.0], requires_grad=True)
    loss = engine.MSELoss()
    loss.forward(predictions, tensor(engine, [0.0]))
    with pytest.raises(ValueError):
        loss.forward(tensor(engine, [1.0, 1.0]), tensor(engine, [1.0]))
    loss.backward()
    assert predictions.grad.tolist() == [4.0]


def test_l2_regularizer(engine):
    assert "9.999999747378752e-05" in engine.L2Regularizer.__init__.__doc__
    assert engine.L2Regularizer().apply([]) == 0.0
    # Plain tensors carry no decay flag (only layers' weight matrices do): no penalty, no gradient.
    t = tensor(engine, [3.0], requires_grad=True)
    (t * 1.0).sum().backward()
    assert engine.L2Regularizer(0.5).apply([t, t]) == 0.0
    assert t.grad.tolist() == [1.0]


def churn(engine):
    for _ in range(20):
        engine.Tensor(np.full((4, 3), 1e6, f32))
    gc.collect()


@pytest.mark.parametrize("form", ["tensors", "float32 arrays"])
def test_bound_tensors_live_until_the_loss_binds_others(engine, form):
    loss = engine.MSELoss()
    values = np.arange(12, dtype=f32).reshape(4, 3)
    if form == "tensors":
        predictions, targets = tensor(engine, values, requires_grad=True), tensor(engine, values * 0)
        probes = [weakref.ref(predictions), weakref.ref(targets)]
        expected = loss.forward(predictions, targets)
        del predictions, targets
    else:
        expected = loss.forward(values, values * 0)  # temporaries the loss must keep
        probes = []
    churn(engine)
    loss.backward()
    loss.backward()
    assert all(probe() is not None for probe in probes)
    loss.forward(tensor(engine, [1.0]), tensor(engine, [1.0]))
    gc.collect()
    assert all(probe() is None for probe in probes)
    assert expected == pytest.approx(float((values.astype(np.float64) ** 2).mean()))


def test_a_cycle_through_a_loss_is_collected(engine):
    class Holder(engine.Tensor):
        pass

    predictions = Holder(np.ones((1, 3), f32))
    loss = engine.SoftmaxCrossEntropyLoss()
    loss.forward(predictions, tensor(engine, [[0.0, 1.0, 0.0]]))
    predictions.loss = loss
    probe = weakref.ref(predictions)
    del predictions, loss
    gc.collect()
    assert probe() is None


def test_a_finalizer_may_rebind_the_loss_that_releases_it(engine):
    loss = engine.MSELoss()
    replacement = tensor(engine, [5.0], requires_grad=True), tensor(engine, [1.0])

    class Rebinding(engine.Tensor):
        def __del__(self):
            loss.forward(*replacement)

    loss.forward(Rebinding(np.ones(1, f32)), tensor(engine, [0.0]))
    loss.forward(tensor(engine, [2.0]), tensor(engine, [2.0]))  # releases the Rebinding one
    gc.collect()
    churn(engine)
    loss.backward()  # the finalizer's binding came last; the earlier tensors are held as well
    assert replacement[0].grad.tolist() == [8.0]


# Predictions of 2 against targets of 1: each backward adds exactly 2 / n to every gradient
# element of the n predictions bound when it starts. Another thread binds large predictions,
# waits until a backward is about to start and binds small ones, which lets the large ones die
# unless backward still uses them; as they die they report the gradient they received, its last
# element (the one a backward under way reaches last) first. The reports must account for every
# backward, whole: a backward that let go of the GIL while it still differentiated would see its
# predictions die under it, and write into freed memory; hence a child interpreter.
REBINDING_DURING_BACKWARD = """
import importlib, os, threading
import numpy as np
e = importlib.import_module(os.environ["VELQUOR_ENGINE"])
large, small, rounds = 1 << 22, 16, 3
loss = e.MSELoss()
twos, ones = np.full(large, 2, np.float32), np.ones(large, np.float32)
reports = []

class Reporting(e.Tensor):
    def __del__(self):
        gradient = self.grad
        last = float(gradient[-1])
        reports.append((last, float(gradient.min()), float(gradient.max()), gradient.size))

def bind(size):
    predictions = Reporting(twos[:size])
    predictions.requires_grad = True
    loss.forward(predictions, ones[:size])

large_bound, backward_starts = threading.Semaphore(0), threading.Semaphore(0)

def rebind():
    for _ in range(rounds):
        bind(large)
        large_bound.release()
        backward_starts.acquire()
        bind(small)

thread = threading.Thread(target=rebind, daemon=True)
thread.start()
for _ in range(rounds):
    assert large_bound.acquire(timeout=60)
    backward_starts.release()
    loss.backward()
thread.join()
loss.forward(ones[:1], ones[:1])   # the last predictions report too
print(len(reports), all(last == low == high for last, low, high, _ in reports),
      sum(last * size / 2 for last, _, _, size in reports))
"""


def test_rebinding_from_another_thread_during_backward():
    process = run_python(REBINDING_DURING_BACKWARD, check=False)
    assert process.returncode == 0, process.stderr.decode()
    assert process.stdout.decode().split() == ["6", "True", "3.0"]


@pytest.mark.parametrize("name, member, doc", [
    ("Loss", None, "Objective function that produces a scalar training signal."),
    ("MSELoss", None, "Mean-squared-error objective for regression."),
    ("SoftmaxCrossEntropyLoss", None, "Numerically stable softmax cross-entropy for classification."),
    ("Regularizer", None, "Penalty term applied to trainable parameters during optimization."),
    ("L2Regularizer", None, "L2 weight decay regularizer."),
    ("Loss", "forward", "Bind tensors and compute the forward loss scalar."),
    ("Loss", "__call__", "Alias for forward."),
    ("Loss", "backward", "Computes the gradient of the loss and triggers backpropagation."),
    ("Regularizer", "apply", "Accumulate a regularization penalty and any gradient adjustment."),
    ("MSELoss", "__init__", "Initialize MSELoss."),
    ("SoftmaxCrossEntropyLoss", "__init__", "Initialize SoftmaxCrossEntropyLoss."),
    ("L2Regularizer", "__init__", "Construct with a scaling penalty coefficient."),
])
def test_documentation(engine, name, member, doc):
    assert_documented(engine, name, member, doc)
