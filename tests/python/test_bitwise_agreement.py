"""Both engine modules compute the same bytes for the element-wise, number and transpose kernels,
forward and backward, and those bytes are the float32 results of one rounding per operation.

Each module runs in its own interpreter (one interpreter imports only one of them), so this
works from either module's test run. Inputs mix ordinary values with zeros of both signs,
infinities, NaN, denormals and values near the float range, on a 5 x 7 shape: whole vector
packets of 8 and of 4 floats plus a scalar tail."""
import pickle
import textwrap

import numpy as np
import pytest

from conftest import ENGINE_NAMES, run_python

SHAPE = (5, 7)
SCALAR = 0.3  # not a float32: narrowed on the way in, and x / 0.3 differs from x * (1 / 0.3)


def make_inputs():
    rng = np.random.default_rng(7)
    a = rng.uniform(-3.0, 3.0, SHAPE).astype(np.float32)
    b = rng.uniform(-3.0, 3.0, SHAPE).astype(np.float32)
    g = rng.uniform(-2.0, 2.0, SHAPE).astype(np.float32)
    corner_values = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e-45, -3e-39, 3e38, 1e-20],
                        np.float32)
    # corner values in the first packet and in the tail of both operands, paired with each other
    a.flat[[0, 3, 9, 14, 20, 26, 31, 33, 34]] = corner_values
    b.flat[[1, 3, 10, 14, 21, 27, 32, 33, 34]] = corner_values[::-1]
    return a, b, g


A, B, G = make_inputs()


def relu(x):
    return np.where(np.float32(0) > x, np.float32(0), x)


def accumulate(term):
    """What adding `term` into a zero-filled gradient gives (0 + -0.0 is +0.0)."""
    return np.zeros_like(term) + term


# name -> (engine expression over a, b and v; float32 reference of the output; reference of the
# gradients of the tensor operands that require them, given the output gradient g)
KERNELS = {
    "a + b": ("a + b", lambda a, b, v: a + b, lambda a, b, v, g: (g, g)),
    "a - b": ("a - b", lambda a, b, v: a - b, lambda a, b, v, g: (g, -g)),
    "a * b": ("a * b", lambda a, b, v: a * b, lambda a, b, v, g: (b * g, a * g)),
    "a / b": ("a / b", lambda a, b, v: a / b,
              lambda a, b, v, g: (g / b, -((a * g) / (b * b)))),
    "a + v": ("a + v", lambda a, b, v: a + v, lambda a, b, v, g: (g,)),
    "v + a": ("v + a", lambda a, b, v: v + a, lambda a, b, v, g: (g,)),
    "a - v": ("a - v", lambda a, b, v: a - v, lambda a, b, v, g: (g,)),
    "v - a": ("v - a", lambda a, b, v: v - a, lambda a, b, v, g: (-g,)),
    "a * v": ("a * v", lambda a, b, v: a * v, lambda a, b, v, g: (v * g,)),
    "v * a": ("v * a", lambda a, b, v: v * a, lambda a, b, v, g: (v * g,)),
    "a / v": ("a / v", lambda a, b, v: a / v, lambda a, b, v, g: (g / v,)),
    "v / a": ("v / a", lambda a, b, v: v / a, lambda a, b, v, g: (-((v * g) / (a * a)),)),
    "relu": ("a.relu()", lambda a, b, v: relu(a),
             lambda a, b, v, g: (np.where(a > 0, g, np.float32(0)),)),
    "T": ("a.T", lambda a, b, v: a.T, lambda a, b, v, g: (g.T,)),
    "transpose": ("a.transpose()", lambda a, b, v: a.T, lambda a, b, v, g: (g.T,)),
    "a += b": ("iadd(a, b)", lambda a, b, v: a + b, None),
    "a -= b": ("isub(a, b)", lambda a, b, v: a - b, None),
    "a *= b": ("imul(a, b)", lambda a, b, v: a * b, None),
    "a += v": ("iadd(a, v)", lambda a, b, v: a + v, None),
    "a -= v": ("isub(a, v)", lambda a, b, v: a - v, None),
    "a *= v": ("imul(a, v)", lambda a, b, v: a * v, None),
}

# Runs every kernel in the module named by VELQUOR_ENGINE; prints a pickled dict of raw bytes.
CHILD = textwrap.dedent("""
    import importlib, os, pickle, sys
    from operator import iadd, isub, imul
    import numpy as np
    engine = importlib.import_module(os.environ["VELQUOR_ENGINE"])
    shape = {shape!r}
    a0, b0, g0 = (np.frombuffer(bytes.fromhex(h), np.float32).reshape(shape) for h in {hexes!r})
    v = {scalar!r}
    results = {{}}
    for name, expression in {expressions!r}.items():
        in_place = expression.startswith("i")
        with engine.Tape():
            a, b = engine.Tensor(a0), engine.Tensor(b0)
            if not in_place:
                results[name, "direct"] = eval(expression).data.tobytes()
                a.requires_grad = b.requires_grad = True
            out = eval(expression)
            results[name, "out"] = out.data.tobytes()
            if not in_place:
                # multiplying by g and summing makes g the output's gradient
                (out * engine.Tensor(g0.reshape(out.shape))).sum().backward()
                results[name, "grad a"] = a.grad.tobytes()
                results[name, "grad b"] = b.grad.tobytes()
    sys.stdout.buffer.write(pickle.dumps(results))
""")


@pytest.fixture(scope="module")
def module_bytes():
    code = CHILD.format(shape=SHAPE, hexes=[x.tobytes().hex() for x in (A, B, G)], scalar=SCALAR,
                        expressions={name: k[0] for name, k in KERNELS.items()})
    results = {}
    for name in ENGINE_NAMES:
        done = run_python(code, module_name=name, check=False)
        if done.returncode != 0:
            pytest.fail(f"{name} failed:\n{done.stderr.decode()}")
        results[name] = pickle.loads(done.stdout)
    return results


def reference(name):
    """float32 NumPy results: the output (of both paths), then the gradients of a and of b
    (b's stays zero when the kernel takes no second tensor)."""
    _, forward, backward = KERNELS[name]
    v = np.float32(SCALAR)
    with np.errstate(all="ignore"):
        out = forward(A, B, v)
        results = {"out": out}
        if backward is not None:
            results["direct"] = out  # the unrecorded path computes the same bytes
            grads = backward(A, B, v, G.reshape(out.shape))
            results["grad a"] = accumulate(grads[0])
            results["grad b"] = accumulate(grads[1]) if len(grads) > 1 else np.zeros_like(B)
    return results


def as_floats(raw):
    return np.frombuffer(raw, np.float32)


@pytest.mark.parametrize("name", KERNELS)
def test_modules_agree_with_each_other_and_with_float32(module_bytes, name):
    expected = reference(name)
    wide, base = (module_bytes[m] for m in ENGINE_NAMES)
    for part, want in expected.items():
        want = np.ravel(want)
        for module in ENGINE_NAMES:
            got = as_floats(module_bytes[module][name, part])
            nan = np.isnan(want)
            assert np.array_equal(np.isnan(got), nan), (module, part)
            # same bits wherever a number is expected: catches -0.0 and last-bit differences
            assert got[~nan].tobytes() == want[~nan].tobytes(), (module, part)
        assert wide[name, part] == base[name, part], part
