"""Trains an MLP and a small convolutional network on scikit-learn's bundled handwritten digits
(1,797 images of 8 x 8 pixels, 10 classes; the data ships with the package, nothing is
downloaded) through JITGraph: one traced batch, then whole epochs replayed natively by
`fast_fit` with a validation split, its progress lines, best-weight restore and a learning-rate
schedule. Prints the time per epoch and the final validation accuracy, saves a checkpoint and
shows that a fresh model loaded from it predicts exactly the same.

Usage: python examples/digits.py [_engine_wide | _engine_base]
"""
import importlib
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from sklearn.datasets import load_digits

engine = importlib.import_module(sys.argv[1] if len(sys.argv) > 1 else "_engine_wide")
EPOCHS = 20


class Sequential(engine.Module):
    """Runs its layers one after the other."""

    def __init__(self, **layers):
        super().__init__()
        self.stack = [self.register_module(name, layer) for name, layer in layers.items()]

    def forward(self, x):
        for layer in self.stack:
            x = layer(x)
        return x


def mlp():
    return Sequential(fc1=engine.DenseLayer(64, 128), relu=engine.ReLULayer(),
                      drop=engine.DropoutLayer(0.2), fc2=engine.DenseLayer(128, 10))


def cnn():
    return Sequential(conv=engine.Conv2dLayer(1, 8, 8, 8, 3, 1, 1), relu=engine.ReLULayer(),
                      pool=engine.MaxPool2dLayer(8, 8, 8, 2, 2, 0), flat=engine.FlattenLayer(),
                      norm=engine.BatchNorm1dLayer(128), drop=engine.DropoutLayer(0.2),
                      fc=engine.DenseLayer(128, 10))


def split_digits():
    digits = load_digits()
    X = (digits.data / 16.0).astype(np.float32)          # rows of 64 pixels in [0, 1]
    labels = digits.target
    order = np.random.default_rng(0).permutation(len(X))
    train, val = order[:1437], order[1437:]               # 80 % / 20 %
    one_hot = np.eye(10, dtype=np.float32)[labels]
    return X[train], one_hot[train], X[val], one_hot[val], labels[val]


def accuracy(model, X, labels):
    return float(np.mean(model.predict(X).data.argmax(axis=1) == labels))


def compiled(model):
    optimizer = engine.Adam(0.005)
    graph = engine.JITGraph(model, optimizer, engine.SoftmaxCrossEntropyLoss(),
                            engine.L2Regularizer(1e-4))
    graph.set_scheduler(engine.StepLR(optimizer, step_size=8, gamma=0.5))
    return graph


def main():
    X_train, y_train, X_val, y_val, val_labels = split_digits()
    print(f"{engine.__name__}: digits, {len(X_train)} training and {len(X_val)} validation images")
    engine.set_seed(0)
    with tempfile.TemporaryDirectory() as folder:
        for name, make_model in (("MLP 64-128-10", mlp), ("CNN conv3x3x8-pool-bn-dense", cnn)):
            print(f"\n== {name}", flush=True)
            model = make_model()
            graph = compiled(model)
            train = engine.DataLoader(X_train, y_train, 32)
            val = engine.DataLoader(X_val, y_val, 128, shuffle=False)
            graph.trace_batch(train)
            start = time.perf_counter()
            # n_iter_no_change = EPOCHS: every epoch runs, the best one is restored at the end.
            graph.fast_fit(train, val, EPOCHS, n_iter_no_change=EPOCHS)
            elapsed = time.perf_counter() - start
            print(f"time per epoch: {elapsed / EPOCHS * 1e3:.2f} ms")
            print(f"validation accuracy: {accuracy(model, X_val, val_labels):.4f}")

            base = str(Path(folder) / name.split()[0].lower())
            graph.save_checkpoint(base)
            fresh = make_model()                          # other initial weights
            compiled(fresh).load_checkpoint(base)
            same = np.array_equal(fresh.predict(X_val).data, model.predict(X_val).data)
            print(f"checkpoint {Path(base).name}.weights.vqn / .opt.vqn: a fresh model loaded "
                  f"from it predicts the same: {same}")
            if not same:
                sys.exit("the loaded model predicts differently")


if __name__ == "__main__":
    main()
