"""A training loop written by hand in Python: a small network built from Tensor operations,
batches from a DataLoader, a loss and its backward, the L2 penalty, an optimizer and a
scheduler. The loss must fall well below where it started."""
import numpy as np
import pytest

f32 = np.float32


def parameter(engine, rng, shape):
    t = engine.Tensor((rng.standard_normal(shape) * (1.0 / np.sqrt(shape[0]))).astype(f32))
    t.requires_grad = True
    return t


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
    w1 = parameter(engine, rng, (X.shape[1], 16))
    w2 = parameter(engine, rng, (16, outputs))
    loss_fn, regularizer, optimizer = make_loss(engine), engine.L2Regularizer(), make_optimizer(engine)
    optimizer.set_parameters([w1, w2])
    scheduler = engine.StepLR(optimizer, step_size=10, gamma=0.5)
    X_batch, y_batch = engine.Tensor(np.zeros((1, 1), f32)), engine.Tensor(np.zeros((1, 1), f32))
    epoch_losses = []
    for _ in range(30):
        loader.reset()
        total, batches = 0.0, 0
        while loader.has_next():
            loader.next_batch(X_batch, y_batch)
            optimizer.zero_grad()
            predictions = (X_batch @ w1).relu() @ w2
            total += loss_fn.forward(predictions, y_batch) + regularizer.apply([w1, w2])
            loss_fn.backward()
            optimizer.step()
            batches += 1
        scheduler.step()
        epoch_losses.append(total / batches)
    assert all(np.isfinite(epoch_losses))
    assert epoch_losses[-1] < 0.1 * epoch_losses[0], epoch_losses
