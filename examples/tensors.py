"""Builds tensors from NumPy, prints them and shows that `data` is a zero-copy view.

Usage: python examples/tensors.py [_engine_wide | _engine_base]
"""
import importlib
import sys

import numpy as np

engine = importlib.import_module(sys.argv[1] if len(sys.argv) > 1 else "_engine_wide")
print(engine.__name__, "-", engine.__doc__)

features = engine.Tensor(np.arange(6, dtype=np.float64).reshape(2, 3))
print(features)
print(features.data)

view = features.data
view[0, 0] = 42.0
print("after writing 42 through a view, the tensor holds", features.data[0, 0])
print("the view shares the tensor's memory:", np.shares_memory(view, features.data))
print("and its base is the tensor itself:", view.base is features)

weights = engine.Tensor(np.full((3, 2), 0.5, dtype=np.float32))
weights.requires_grad = True
loss = (features @ weights).sum()
loss.backward()
print("loss", loss.data[0], "gradient of the weights:")
print(weights.grad)
