"""The layer classes: each layer's outputs and gradients against a float64 NumPy reference, the
constructors' arguments, defaults and refusals, the inputs a forward refuses, and initial weights
and dropout masks that repeat after set_seed."""
import re

import numpy as np
import pytest

from conftest import ENGINE_NAME, ENGINE_NAMES, assert_documented, run_python

RNG = np.random.default_rng(7)


def leaf(engine, values):
    t = engine.Tensor(np.asarray(values, dtype=np.float32))
    t.requires_grad = True
    return t


def run_layer(engine, layer, x_values, out_grad=None):
    """Runs `layer` on x and back-propagates sum(y * out_grad); returns y, the seed, x's grad."""
    x = leaf(engine, x_values)
    with engine.Tape():
        y = layer(x)
        out = np.array(y.data, dtype=np.float64)
        if out_grad is None:
            out_grad = RNG.standard_normal(out.shape).astype(np.float32)
        (y * engine.Tensor(out_grad)).sum().backward()
    return out, out_grad.astype(np.float64), np.array(x.grad, dtype=np.float64)


def as64(tensor):
    return np.array(tensor.data, dtype=np.float64)


def close(actual, expected):
    actual = np.asarray(actual)
    np.testing.assert_allclose(actual, np.reshape(expected, actual.shape), rtol=1e-4, atol=1e-5)


def test_dense_forward_and_gradients(engine):
    layer = engine.DenseLayer(4, 3)
    weight, bias = layer.parameters()
    assert weight.shape == [4, 3] and bias.shape == [3]
    x = RNG.standard_normal((5, 4)).astype(np.float32)
    out, g, dx = run_layer(engine, layer, x)
    close(out, x.astype(np.float64) @ as64(weight) + as64(bias))
    close(dx, g @ as64(weight).T)
    close(weight.grad, x.astype(np.float64).T @ g)
    close(bias.grad, g.sum(axis=0))


@pytest.mark.parametrize("make, slope", [
    (lambda e: e.ReLULayer(), 0.0),
    (lambda e: e.LeakyReLULayer(), np.float32(0.01)),
    (lambda e: e.LeakyReLULayer(alpha=0.25), 0.25),
])
def test_rectifiers(engine, make, slope):
    x = np.array([[-2.0, -0.5, 0.0, 0.5, 3.0]], dtype=np.float32)
    out, g, dx = run_layer(engine, make(engine), x)
    factor = np.where(x > 0, 1.0, slope)
    close(out, x * factor)
    close(dx, g * factor)


def test_dropout_gradient_follows_its_mask_and_eval_copies(engine):
    p = 0.25
    layer = engine.DropoutLayer(p=p)
    x = RNG.uniform(1.0, 2.0, (8, 50)).astype(np.float32)   # never zero: the mask shows in y
    out, g, dx = run_layer(engine, layer, x)
    kept = out != 0
    assert 0.5 < kept.mean() < 0.95
    close(out, np.where(kept, x / (1 - p), 0.0))
    close(dx, np.where(kept, g / (1 - p), 0.0))
    layer.eval()
    out, g, dx = run_layer(engine, layer, x)
    close(out, x)
    close(dx, g)


def test_flatten_keeps_the_batch_and_passes_gradients_back(engine):
    x = RNG.standard_normal((2, 3, 2, 2)).astype(np.float32)
    layer = engine.FlattenLayer()
    x_t = leaf(engine, x)
    with engine.Tape():
        y = layer(x_t)
        assert y.shape == [2, 12]
        g = RNG.standard_normal((2, 12)).astype(np.float32)
        (y * engine.Tensor(g)).sum().backward()
    close(y.data, x.reshape(2, 12))
    close(x_t.grad, g.reshape(x.shape))


def batch_norm_reference(x, w, b, g, eps):
    mean, var = x.mean(axis=0), x.var(axis=0)
    inv = 1.0 / np.sqrt(var + eps)
    x_hat = (x - mean) * inv
    d_hat = g * w
    n = x.shape[0]
    dx = inv / n * (n * d_hat - d_hat.sum(axis=0) - x_hat * (d_hat * x_hat).sum(axis=0))
    return x_hat * w + b, dx, (g * x_hat).sum(axis=0), g.sum(axis=0), mean, var


def test_batch_norm_training_and_evaluation(engine):
    layer = engine.BatchNorm1dLayer(3, momentum=0.2)
    weight, bias = layer.parameters()
    weight.data[...] = [0.5, 2.0, -1.0]
    bias.data[...] = [0.1, 0.0, 0.3]
    w, b = as64(weight), as64(bias)
    x = RNG.standard_normal((6, 3)).astype(np.float32) * 3 + 1
    out, g, dx = run_layer(engine, layer, x)
    ref_out, ref_dx, ref_dw, ref_db, mean, var = batch_norm_reference(
        x.astype(np.float64), w, b, g, 1e-5)
    close(out, ref_out)
    close(dx, ref_dx)
    close(weight.grad, ref_dw)
    close(bias.grad, ref_db)

    layer.eval()   # running statistics after one update: 0.8 * (0, 1) + 0.2 * (mean, unbiased var)
    running_mean, running_var = 0.2 * mean, 0.8 + 0.2 * var * 6 / 5
    out, g, dx = run_layer(engine, layer, x)
    scale = w / np.sqrt(running_var + 1e-5)
    close(out, (x - running_mean) * scale + b)
    assert not dx.any()   # evaluation mode passes no gradient back


def image_windows(x, c, h, w, k, stride, pad, fill):
    """[N, C, out_h, out_w, k, k] windows of the padded images."""
    images = np.pad(x.reshape(-1, c, h, w), ((0, 0), (0, 0), (pad, pad), (pad, pad)),
                    constant_values=fill)
    windows = np.lib.stride_tricks.sliding_window_view(images, (k, k), axis=(2, 3))
    return windows[:, :, ::stride, ::stride]


def conv_reference(x, weight, bias, c, h, w, k, stride, pad, g):
    n = x.shape[0]
    out_c = weight.shape[0]
    windows = image_windows(x, c, h, w, k, stride, pad, 0.0)
    oh, ow = windows.shape[2:4]
    filters = weight.reshape(out_c, c, k, k)
    out = np.einsum("ncyxij,ocij->noyx", windows, filters) + bias.reshape(1, out_c, 1, 1)
    g = g.reshape(n, out_c, oh, ow)
    dw = np.einsum("ncyxij,noyx->ocij", windows, g).reshape(weight.shape)
    padded_dx = np.zeros((n, c, h + 2 * pad, w + 2 * pad))
    for y in range(oh):
        for x_ in range(ow):
            padded_dx[:, :, y * stride:y * stride + k, x_ * stride:x_ * stride + k] += np.einsum(
                "no,ocij->ncij", g[:, :, y, x_], filters)
    dx = padded_dx[:, :, pad:pad + h, pad:pad + w].reshape(n, -1)
    return out.reshape(n, -1), dx, dw, g.sum(axis=(0, 2, 3)).reshape(bias.shape)


# The geometries are swept natively, for the operation and for the layer; here seven different
# numbers must reach the constructor each in its place.
def test_convolution_against_loops(engine):
    c, out_c, h, w, k, stride, pad = 2, 5, 7, 6, 3, 4, 1
    layer = engine.Conv2dLayer(c, out_c, h, w, k, stride, pad)
    weight, bias = layer.parameters()
    assert weight.shape == [out_c, c * k * k] and bias.shape == [1, out_c]
    x = RNG.standard_normal((3, c * h * w)).astype(np.float32)
    out, g, dx = run_layer(engine, layer, x)
    ref_out, ref_dx, ref_dw, ref_db = conv_reference(
        x.astype(np.float64), as64(weight), as64(bias), c, h, w, k, stride, pad, g)
    close(out, ref_out)
    close(dx, ref_dx)
    close(weight.grad, ref_dw)
    close(bias.grad, ref_db)


def pool_reference(x, c, h, w, k, stride, pad, g, kind):
    n = x.shape[0]
    windows = image_windows(x, c, h, w, k, stride, pad, -np.inf if kind == "max" else 0.0)
    oh, ow = windows.shape[2:4]
    flat = windows.reshape(n, c, oh, ow, k * k)
    g = g.reshape(n, c, oh, ow)
    padded_dx = np.zeros((n, c, h + 2 * pad, w + 2 * pad))
    if kind == "max":
        out = flat.max(axis=-1)
        first = flat.argmax(axis=-1)   # the first maximum in scan order takes the gradient
        for index in np.ndindex(n, c, oh, ow):
            i, j = divmod(first[index], k)
            padded_dx[index[0], index[1], index[2] * stride + i, index[3] * stride + j] += g[index]
    else:
        out = flat.sum(axis=-1) / (k * k)
        for y in range(oh):
            for x_ in range(ow):
                padded_dx[:, :, y * stride:y * stride + k, x_ * stride:x_ * stride + k] += (
                    g[:, :, y, x_, None, None] / (k * k))
    return out.reshape(n, -1), padded_dx[:, :, pad:pad + h, pad:pad + w].reshape(n, -1)


# As for the convolution: six different numbers, with overlapping windows and padding.
@pytest.mark.parametrize("kind", ["max", "avg"])
def test_pooling_against_loops(engine, kind):
    c, h, w, k, stride, pad = 4, 6, 5, 3, 2, 1
    make = engine.MaxPool2dLayer if kind == "max" else engine.AvgPool2dLayer
    x = RNG.integers(-3, 4, (3, c * h * w)).astype(np.float32)   # small integers: many ties
    out, g, dx = run_layer(engine, make(c, h, w, k, stride, pad), x)
    ref_out, ref_dx = pool_reference(x.astype(np.float64), c, h, w, k, stride, pad, g, kind)
    close(out, ref_out)
    close(dx, ref_dx)


def test_pooling_defaults_are_stride_two_without_padding(engine):
    layer = engine.MaxPool2dLayer(1, 4, 4, 2)
    x = np.arange(16, dtype=np.float32).reshape(1, 16)
    out, _, _ = run_layer(engine, layer, x)
    np.testing.assert_array_equal(out, [[5, 7, 13, 15]])


FORWARD_DOCS = {
    "DenseLayer": "Apply the affine transform.", "ReLULayer": "Apply ReLU.",
    "LeakyReLULayer": "Apply Leaky ReLU.", "DropoutLayer": "Apply dropout mask.",
    "BatchNorm1dLayer": "Apply batch normalization.", "Conv2dLayer": "Apply 2D convolution.",
    "MaxPool2dLayer": "Apply 2D max pooling.", "AvgPool2dLayer": "Apply 2D average pooling.",
    "FlattenLayer": "Apply flatten.", "Layer": "Run the layer on tape-owned input storage.",
    "Module": "Execute the forward pass of the module.",
}


def call_signature(cls, member):
    return f"{member}(self: _engine.{cls}, input: _engine.Tensor) -> _engine.Tensor\n\n"


@pytest.mark.parametrize("name, member, doc", [
    ("Layer", None, "Abstract building block for differentiable model components."),
    ("Module", None, "Base class for composing layers into a network."),
    ("Layer", "parameters", "parameters(self: _engine.Layer) -> list[_engine.Tensor]\n\n"
                            "Return mutable pointers to trainable parameters."),
    ("Layer", "train", "Set the layer to training mode (enables dropout, batchnorm tracking, etc)."),
    ("Module", "predict", "predict(self: _engine.Module, X: _engine.Tensor) -> _engine.Tensor\n\n"
                          "Run a detached, GIL-released inference pass."),
    ("Module", "parameters", "parameters(self: _engine.Module) -> list[_engine.Tensor]\n\n"
                             "Return all registered parameters recursively."),
    ("Module", "named_parameters",
     "named_parameters(self: _engine.Module) -> dict[str, _engine.Tensor]\n\n"
     "Return a dictionary mapping parameter names to Tensors."),
    ("Module", "register_module", "register_module(self: _engine.Module, name: str, layer: "
                                  "_engine.Layer) -> _engine.Layer\n\n"
                                  "Register a child layer or module natively."),
] + [(cls, "forward", call_signature(cls, "forward") + doc) for cls, doc in FORWARD_DOCS.items()]
  + [(cls, "__call__", call_signature(cls, "__call__") + "Alias for forward.") for cls in FORWARD_DOCS])
def test_documentation(engine, name, member, doc):
    assert_documented(engine, name, member, doc)


def test_signatures_show_the_float32_defaults(engine):
    assert "= 0.009999999776482582" in engine.LeakyReLULayer.__init__.__doc__
    doc = engine.BatchNorm1dLayer.__init__.__doc__
    assert "= 9.999999747378752e-06" in doc and "= 0.10000000149011612" in doc
    assert "= 0.5" in engine.DropoutLayer.__init__.__doc__


@pytest.mark.parametrize("make, error", [
    (lambda e: e.Conv2dLayer(1, 4, 28, 28, 3.0), TypeError),
    (lambda e: e.DenseLayer(2**31, 1), TypeError),
    (lambda e: e.DenseLayer(-1, 1), ValueError),
    (lambda e: e.DropoutLayer(1.0), ValueError),
    (lambda e: e.DropoutLayer(-0.1), ValueError),
    (lambda e: e.Conv2dLayer(1, 4, 28, 28, 0), ValueError),
    (lambda e: e.Conv2dLayer(1, 4, 2, 2, 3), ValueError),
    (lambda e: e.Conv2dLayer(1, 4, 8, 8, 3, stride=0), ValueError),
    (lambda e: e.MaxPool2dLayer(1, 4, 4, 2, stride=0), ValueError),
    (lambda e: e.AvgPool2dLayer(1, 2, 2, 5), ValueError),
    (lambda e: e.Layer(), TypeError),
])
def test_constructors_refuse(engine, make, error):
    with pytest.raises(error):
        make(engine)


@pytest.mark.parametrize("make, setting", [
    (lambda e, v: e.LeakyReLULayer(v), "LeakyReLULayer alpha"),
    (lambda e, v: e.BatchNorm1dLayer(2, eps=v), "BatchNorm1dLayer eps"),
    (lambda e, v: e.BatchNorm1dLayer(2, momentum=v), "BatchNorm1dLayer momentum"),
])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 1e39])
def test_settings_refuse_values_that_are_not_finite(engine, make, setting, value):
    with pytest.raises(ValueError, match=f"^{setting} must be finite, got "):
        make(engine, value)


def test_a_dense_layer_without_inputs_starts_with_a_zero_bias(engine):
    layer = engine.DenseLayer(0, 3)
    weight, bias = layer.parameters()
    assert weight.shape == [0, 3]
    np.testing.assert_array_equal(bias.data, [0.0, 0.0, 0.0])
    out, _, _ = run_layer(engine, layer, np.zeros((2, 0), np.float32))
    np.testing.assert_array_equal(out, np.zeros((2, 3)))


def test_keyword_arguments_and_int_slopes(engine):
    x = np.array([[-2.0, 3.0]], dtype=np.float32)
    out, _, _ = run_layer(engine, engine.LeakyReLULayer(1), x)
    close(out, x)
    layer = engine.BatchNorm1dLayer(2, momentum=0.5)
    assert len(layer.parameters()) == 2
    assert engine.ReLULayer().parameters() == []


@pytest.mark.parametrize("make, bad_input", [
    (lambda e: e.DenseLayer(3, 2), np.ones((4, 2), np.float32)),
    (lambda e: e.DenseLayer(3, 2), None),
    (lambda e: e.ReLULayer(), None),
    (lambda e: e.LeakyReLULayer(), None),
    (lambda e: e.DropoutLayer(), None),
    (lambda e: e.FlattenLayer(), None),
    (lambda e: e.BatchNorm1dLayer(3), np.ones((4, 2), np.float32)),
    (lambda e: e.BatchNorm1dLayer(3), np.ones(12, np.float32)),
    (lambda e: e.Conv2dLayer(2, 1, 4, 4, 3), np.ones((2, 31), np.float32)),
    (lambda e: e.Conv2dLayer(2, 1, 4, 4, 3), None),
    (lambda e: e.MaxPool2dLayer(1, 4, 4, 2), np.ones((3, 15), np.float32)),
    (lambda e: e.AvgPool2dLayer(1, 4, 4, 2), np.ones((1, 3), np.float32)),
])
def test_forward_refuses_missing_or_short_inputs(engine, make, bad_input):
    with engine.Tape():
        with pytest.raises(ValueError):
            make(engine)(bad_input)


@pytest.mark.parametrize("make, shape, sample", [
    (lambda e: e.Conv2dLayer(1, 2, 4, 4, 3, 1, 1), (2, 48), "1 x 4 x 4 = 16"),  # 3 samples a row
    (lambda e: e.Conv2dLayer(1, 2, 4, 4, 3, 1, 1), (2, 17), "1 x 4 x 4 = 16"),
    (lambda e: e.MaxPool2dLayer(1, 2, 2, 2, 2, 0), (2, 5), "1 x 2 x 2 = 4"),
    (lambda e: e.AvgPool2dLayer(1, 2, 2, 2, 2, 0), (2, 5), "1 x 2 x 2 = 4"),
    (lambda e: e.AvgPool2dLayer(2, 2, 2, 2, 2, 0), (3, 2, 5), "2 x 2 x 2 = 8"),
])
def test_image_layers_refuse_samples_of_another_width(engine, make, shape, sample):
    layer = make(engine)
    width = sample.rsplit(" ", 1)[1]
    expected = (f"expects N samples of channels x in_h x in_w = {sample} values (an input of shape "
                f"[N, {width}]), got shape [{', '.join(map(str, shape))}]")
    with engine.Tape():
        with pytest.raises(ValueError, match=re.escape(expected)):
            layer(np.zeros(shape, np.float32))


def test_image_layers_read_an_n_c_h_w_batch_as_its_rows(engine):
    x = RNG.standard_normal((3, 2, 4, 4)).astype(np.float32)
    for layer in (engine.Conv2dLayer(2, 3, 4, 4, 3, 1, 1), engine.AvgPool2dLayer(2, 4, 4, 2)):
        with engine.Tape():
            np.testing.assert_array_equal(layer(x).data, layer(x.reshape(3, 32)).data)


def test_concrete_layers_have_no_named_parameters(engine):
    for name in ("DenseLayer", "ReLULayer", "LeakyReLULayer", "DropoutLayer", "BatchNorm1dLayer",
                 "Conv2dLayer", "MaxPool2dLayer", "AvgPool2dLayer", "FlattenLayer"):
        assert not hasattr(getattr(engine, name), "named_parameters")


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
