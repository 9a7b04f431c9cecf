"""Optimizers and the step scheduler from Python: the update rules bit for bit against a float32
NumPy transcription, the defaults, StepLR's decay, None and the lifetime of bound parameters."""
import ctypes
import ctypes.util
import gc
import weakref

import numpy as np
import pytest

from conftest import assert_documented

f32 = np.float32
BETA1, BETA2, EPS = f32(0.9), f32(0.999), f32(1e-8)

# The runtime library's powf, as the engine calls it (NumPy's float32 power may differ from it
# in the last bit).
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]


def powf(x, y):
    return f32(_libm.powf(x, y))


def leaf(engine, values):
    t = engine.Tensor(np.asarray(values, dtype=np.float32))
    t.requires_grad = True
    return t


class SgdRule:
    def __init__(self, lr):
        self.lr = f32(lr)

    def begin(self):
        pass

    def step(self, p, g, key):
        return p - (g * self.lr)


class AdamRule:
    """Adam's moments; with `weight_decay`, AdamW's update, which decays the tensors whose keys
    are in `decayed` (those carrying the decay flag)."""

    def __init__(self, lr, weight_decay=None, decayed=()):
        self.lr, self.t, self.m, self.v = f32(lr), 0, {}, {}
        self.weight_decay = None if weight_decay is None else f32(weight_decay)
        self.decayed = decayed

    def begin(self):
        self.t += 1
        self.c1 = f32(1) - powf(BETA1, self.t)
        self.c2 = f32(1) - powf(BETA2, self.t)

    def step(self, p, g, key):
        m = self.m.get(key, np.zeros_like(p))
        v = self.v.get(key, np.zeros_like(p))
        m = (f32(1) - BETA1) * g + BETA1 * m
        v = (g * g) * (f32(1) - BETA2) + BETA2 * v
        self.m[key], self.v[key] = m, v
        if self.weight_decay is not None:
            decay = (self.lr * self.weight_decay) * p if key in self.decayed else f32(0)
            return p - ((m / self.c1) / (np.sqrt(v / self.c2) + EPS) * self.lr + decay)
        return p - ((m / self.c1) * self.lr) / (np.sqrt(v / self.c2) + EPS)


OPTIMIZERS = {
    "SGD": (lambda e: e.SGD(0.05), lambda: SgdRule(0.05)),
    "Adam": (lambda e: e.Adam(0.01), lambda: AdamRule(0.01)),
    # The first parameter below is a dense layer's weight matrix, the one tensor with the flag.
    "AdamW": (lambda e: e.AdamW(0.01, 0.1), lambda: AdamRule(0.01, weight_decay=0.1, decayed={0})),
}


@pytest.mark.parametrize("name", OPTIMIZERS)
def test_steps_match_the_float32_update_rule_bit_for_bit(engine, name):
    make_optimizer, make_rule = OPTIMIZERS[name]
    rng = np.random.default_rng(5)
    start = [rng.standard_normal(shape).astype(f32) for shape in ((3, 4), (37,))]
    weight, _ = engine.DenseLayer(3, 4).parameters()
    weight.data[...] = start[0]
    params = [weight, leaf(engine, start[1])]
    frozen = engine.Tensor(np.ones(5, f32))  # requires no gradient: never moved
    optimizer, rule = make_optimizer(engine), make_rule()
    optimizer.set_parameters(params + [frozen])
    expected = [values.copy() for values in start]
    for _ in range(6):
        optimizer.zero_grad()
        rule.begin()
        for i, p in enumerate(params):
            g = rng.standard_normal(p.shape).astype(f32)
            p.grad[...] = g
            expected[i] = rule.step(expected[i], g, i)
        optimizer.step()
        for p, values in zip(params, expected):
            np.testing.assert_array_equal(p.data, values)
    np.testing.assert_array_equal(frozen.data, np.ones(5, f32))


def test_zero_grad_clears_only_the_bound_parameters(engine):
    bound, other = leaf(engine, [1.0, 2.0]), leaf(engine, [3.0])
    for t in (bound, other):
        (t * 2.0).sum().backward()
    optimizer = engine.SGD()
    optimizer.set_parameters([bound])
    optimizer.zero_grad()
    assert bound.grad.tolist() == [0.0, 0.0] and other.grad.tolist() == [2.0]


@pytest.mark.parametrize("make, shown", [
    (lambda e: e.SGD.__init__, ["learning_rate", "0.009999999776482582"]),
    (lambda e: e.Adam.__init__, ["learning_rate", "0.0010000000474974513"]),
    (lambda e: e.AdamW.__init__, ["0.0010000000474974513", "weight_decay", "0.009999999776482582"]),
    (lambda e: e.StepLR.__init__, ["optimizer", "step_size", "gamma", "0.10000000149011612"]),
])
def test_defaults_are_float32_constants(engine, make, shown):
    doc = make(engine).__doc__
    assert all(text in doc for text in shown), doc


def test_the_default_learning_rate_is_exactly_the_float32_constant(engine):
    p = leaf(engine, [1.0])
    optimizer = engine.SGD()
    optimizer.set_parameters([p])
    optimizer.zero_grad()
    p.grad[...] = 1.0
    optimizer.step()
    assert p.data[0] == f32(1) - f32(0.01)


def test_class_relations_and_absent_constructors(engine):
    assert not isinstance(engine.AdamW(), engine.Adam)
    assert isinstance(engine.AdamW(), engine.Optimizer)
    assert isinstance(engine.StepLR(engine.SGD(), 1), engine.Scheduler)
    for cls in (engine.Optimizer, engine.Scheduler):
        with pytest.raises(TypeError, match=f"{engine.__name__}.{cls.__name__}: No constructor defined!"):
            cls()
    with pytest.raises(AttributeError):
        engine.SGD().learning_rate


def learning_rate_after(engine, optimizer, scheduler_steps, scheduler):
    """The rate `optimizer` uses after `scheduler_steps` scheduler steps, read from the move of a
    parameter whose gradient is 1 (SGD: the move is the rate)."""
    for _ in range(scheduler_steps):
        scheduler.step()
    p = leaf(engine, [0.0])
    optimizer.set_parameters([p])
    optimizer.zero_grad()
    p.grad[...] = 1.0
    optimizer.step()
    return -p.data[0]


@pytest.mark.parametrize("steps, expected", [
    (1, f32(0.5)),
    (2, f32(0.5) * f32(0.1)),
    (3, f32(0.5) * f32(0.1)),
    (4, f32(0.5) * f32(0.1) * f32(0.1)),
])
def test_step_lr_decays_every_step_size_calls_with_the_default_gamma(engine, steps, expected):
    optimizer = engine.SGD(0.5)
    scheduler = engine.StepLR(optimizer, 2)
    assert learning_rate_after(engine, optimizer, steps, scheduler) == expected


def test_step_lr_keeps_its_optimizer_alive(engine):
    optimizer = engine.SGD(0.5)
    scheduler = engine.StepLR(optimizer, step_size=1, gamma=0.5)
    p = leaf(engine, [0.0])
    optimizer.set_parameters([p])
    probe = weakref.ref(p)
    del optimizer, p
    gc.collect()
    scheduler.step()
    scheduler.step()
    assert probe() is not None  # the native optimizer lives on, holding its parameters
    del scheduler
    gc.collect()
    assert probe() is None


@pytest.mark.parametrize("call, error", [
    (lambda e: e.StepLR(e.SGD(), 0), ValueError),
    (lambda e: e.StepLR(e.SGD(), 2.5), TypeError),
    (lambda e: e.StepLR(None, 2), TypeError),
    (lambda e: e.SGD().set_parameters([None]), TypeError),
    (lambda e: e.Adam().set_parameters(None), TypeError),
    (lambda e: e.SGD().set_parameters([1.0]), TypeError),
])
def test_refused_arguments(engine, call, error):
    with pytest.raises(error):
        call(engine)


# The float settings, with the rule each keeps; a negative decay or penalty is a choice, not
# damage, so only the learning rate and the factor that scales it refuse negative values.
SETTINGS = [
    (lambda e, v: e.SGD(v), "SGD learning_rate", "finite and not negative"),
    (lambda e, v: e.Adam(v), "Adam learning_rate", "finite and not negative"),
    (lambda e, v: e.AdamW(v), "AdamW learning_rate", "finite and not negative"),
    (lambda e, v: e.AdamW(0.001, v), "AdamW weight_decay", "finite"),
    (lambda e, v: e.StepLR(e.SGD(), 1, v), "StepLR gamma", "finite and not negative"),
    (lambda e, v: e.L2Regularizer(v), "L2Regularizer l2", "finite"),
]


@pytest.mark.parametrize("make, setting, rule", SETTINGS)
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 1e39, -0.1])
def test_settings_that_can_only_destroy_the_weights_are_refused(engine, make, setting, rule,
                                                                value):
    if value == -0.1 and rule == "finite":
        make(engine, value)
        return
    with pytest.raises(ValueError, match=f"^{setting} must be {rule}, got "):
        make(engine, value)   # 1e39 narrows to float32 infinity


def test_a_decay_past_the_float_range_is_refused_and_keeps_the_rate(engine):
    optimizer = engine.SGD(1e30)
    scheduler = engine.StepLR(optimizer, 1, 1e10)
    refusal = "^Optimizer learning_rate must be finite and not negative, got inf$"
    with pytest.raises(ValueError, match=refusal):
        scheduler.step()
    assert learning_rate_after(engine, optimizer, 0, scheduler) == f32(1e30)


def test_a_refused_list_keeps_the_previous_binding(engine):
    p = leaf(engine, [1.0])
    optimizer = engine.SGD(1.0)
    optimizer.set_parameters([p])
    with pytest.raises(TypeError):
        optimizer.set_parameters([leaf(engine, [5.0]), None])
    optimizer.zero_grad()
    p.grad[...] = 1.0
    optimizer.step()
    assert p.data[0] == 0.0


def churn(engine, size):
    for _ in range(20):
        engine.Tensor(np.full(size, 1e6, f32))
    gc.collect()


class CopiedOnRead:
    """A sequence class whose one item is a new copy of `values` on each read."""

    def __init__(self, values):
        self.values = values

    def __len__(self):
        return 1

    def __getitem__(self, index):
        if index != 0:
            raise IndexError(index)
        return self.values.copy()


# Lists of a float32 array, each converted to a temporary tensor that the optimizer must keep.
ARRAY_LISTS = {
    "float32 array": lambda values: [values],
    "float32 array that a sequence class makes": CopiedOnRead,
}


@pytest.mark.parametrize("name", OPTIMIZERS)
@pytest.mark.parametrize("form", ["tensor", *ARRAY_LISTS])
def test_bound_parameters_live_while_bound(engine, name, form):
    make_optimizer = OPTIMIZERS[name][0]
    optimizer = make_optimizer(engine)
    values = np.arange(64, dtype=f32)
    if form == "tensor":
        params = [leaf(engine, values)]
        probes = [weakref.ref(params[0])]
        optimizer.set_parameters(params)
        del params
    else:
        optimizer.set_parameters(ARRAY_LISTS[form](values))
        probes = []
    churn(engine, 64)
    optimizer.zero_grad()
    optimizer.step()
    optimizer.step()
    assert all(probe() is not None for probe in probes)
    optimizer.set_parameters([])
    gc.collect()
    assert all(probe() is None for probe in probes)
    np.testing.assert_array_equal(values, np.arange(64, dtype=f32))  # an array is copied


def test_a_cycle_through_an_optimizer_is_collected(engine):
    class Holder(engine.Tensor):
        pass

    p = Holder(np.ones(3, f32))
    p.requires_grad = True
    optimizer = engine.Adam()
    optimizer.set_parameters([p])
    p.optimizer = optimizer
    probe = weakref.ref(p)
    del p, optimizer
    gc.collect()
    assert probe() is None


@pytest.mark.parametrize("name, member, doc", [
    ("Optimizer", None, "Base class for parameter update rules."),
    ("SGD", None, "Plain stochastic gradient descent optimizer."),
    ("Adam", None, "Adaptive Moment Estimation optimizer."),
    ("AdamW", None, "Adam optimizer with decoupled weight decay."),
    ("Scheduler", None, "Base class for learning rate scheduling."),
    ("StepLR", None, "Decays the learning rate by gamma every step_size epochs."),
    ("Optimizer", "set_parameters", "Bind the trainable tensors to the optimizer."),
    ("Optimizer", "step", "Execute a single optimization step."),
    ("Optimizer", "zero_grad", "Clear the gradients of all optimized parameters."),
    ("StepLR", "step", "Update the optimizer's learning rate."),
    ("StepLR", "__init__", "Initialize the StepLR scheduler."),
    ("AdamW", "__init__", "Initialize AdamW with learning rate and decay penalty."),
])
def test_documentation(engine, name, member, doc):
    assert_documented(engine, name, member, doc)
