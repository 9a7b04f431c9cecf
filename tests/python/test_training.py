"""A training loop written by hand in Python: a small network of layers in a Module, batches
from a DataLoader, a loss and its backward, the L2 penalty, an optimizer and a scheduler. The
loss must fall well below where it started."""
import numpy as np
import pytest

f32 = np.float32


def mlp(engine, inputs, outputs):
    class Mlp(engine.Module):
        def __init__(self):
            super().__init__()
            self.hidden = self.register_module("hidden", engine.DenseLayer(inputs, 16))
            self.act = self.register_module("act", engine.ReLULayer())
            self.out = self.register_module("out", engine.DenseLayer(16, outputs))

        def forward(self, x):
            return self.out(self.act(self.hidden(x)))

    return Mlp()


def two_blobs(rng, rows):
    """Points around (2, 2) labelled 0 and around (-2, -2) labelled 1 (one-hot)."""
    labels = rng.integers(0, 2, rows)
    X = (rng.standard_normal((rows, 2)) + np.where(labels[:, None] == 0, 2.0, -2.0)).astype(f32)
    return X, np.eye(2, dtype=f32)[labels]


def linear_targets(rng, rows):
    X = rng.standard_normal((rows, 3)).astype(f32)
    return X, (X @ np.array([[1.0], [-2.0], [0.5]], f32)).astype(f32)


CASES = {
    "softmax cross-entropy with Adam": (two_blobs, lambda e: e.SoftmaxCrossEntropyLoss(),
                                        lambda e: e.Adam(0.01), 2),
    "mean squared error with SGD": (linear_targets, lambda e: e.MSELoss(),
                                    lambda e: e.SGD(0.05), 1),
}


@pytest.mark.parametrize("case", CASES)
def test_a_hand_written_loop_trains_a_small_network(engine, case):
    make_data, make_loss, make_optimizer, outputs = CASES[case]
    rng = np.random.default_rng(0)
    X, y = make_data(rng, 128)
    engine.set_seed(3)
    loader = engine.DataLoader(engine.Tensor(X), engine.Tensor(y), 16)
    model = mlp(engine, X.shape[1], outputs)
    loss_fn, regularizer, optimizer = make_loss(engine), engine.L2Regularizer(), make_optimizer(engine)
    optimizer.set_parameters(model.parameters())
    scheduler = engine.StepLR(optimizer, step_size=10, gamma=0.5)
    X_batch, y_batch = engine.Tensor(np.zeros((1, 1), f32)), engine.Tensor(np.zeros((1, 1), f32))
    epoch_losses = []
    for _ in range(30):
        loader.reset()
        total, batches = 0.0, 0
        while loader.has_next():
            loader.next_batch(X_batch, y_batch)
            optimizer.zero_grad()
            predictions = model(X_batch)
            total += loss_fn.forward(predictions, y_batch)
            loss_fn.backward()
            total += regularizer.apply(model.parameters())
            optimizer.step()
            batches += 1
        scheduler.step()
        epoch_losses.append(total / batches)
    assert all(np.isfinite(epoch_losses))
    assert epoch_losses[-1] < 0.1 * epoch_losses[0], epoch_losses


def test_the_l2_penalty_applies_to_dense_weights_only(engine):
    engine.set_seed(5)
    layer = engine.DenseLayer(3, 2)
    weight, bias = layer.parameters()
    for t in (weight, bias):
        t.grad[:] = 1.0
    l2 = f32(0.25)
    values = weight.data.astype(f32).ravel()
    expected_grad = (values * l2 + f32(1.0)).reshape(weight.data.shape)
    total = f32(0.0)
    total = total + (f32(0.5) * l2) * np.add.reduce(values * values, dtype=f32)  # one term at a time
    penalty = engine.L2Regularizer(0.25).apply(layer.parameters())
    np.testing.assert_allclose(penalty, total, rtol=1e-6)
    np.testing.assert_array_equal(weight.grad, expected_grad)
    np.testing.assert_array_equal(bias.grad, np.ones(bias.data.shape, f32))
