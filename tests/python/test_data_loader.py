"""DataLoader from Python: permutations fixed by set_seed (a transcription of the shuffle over
the shared engine's outputs), batch shapes, refused arguments and what it copies."""
import numpy as np
import pytest


class EngineOutputs:
    """The shared engine's 32-bit outputs after set_seed(seed): a standard 32-bit Mersenne
    Twister seeded with the one value."""

    def __init__(self, seed):
        self.bits = np.random.MT19937(0)
        self.bits._legacy_seeding(seed)

    def __call__(self):
        return int(self.bits.random_raw())


def shuffle(indices, outputs):
    """Front-to-back Fisher-Yates with the multiply-and-reject bounded draw."""
    for i in range(1, len(indices)):
        s = i + 1
        m = outputs() * s
        low = m & 0xFFFFFFFF
        if low < s:
            threshold = (2**32 - s) % s
            while low < threshold:
                m = outputs() * s
                low = m & 0xFFFFFFFF
        j = m >> 32
        indices[i], indices[j] = indices[j], indices[i]
    return indices


@pytest.mark.parametrize("outputs, expected", [
    ([2**31, 3 * 2**29], [0, 2, 1]),
    ([2**31 - 1, 3 * 2**29], [1, 2, 0]),
    ([2**31, 0, 3 * 2**29], [0, 2, 1]),  # 0 is rejected for three rows: one more output drawn
])
def test_the_reference_shuffle_gives_the_worked_examples(outputs, expected):
    assert shuffle([0, 1, 2], iter(outputs).__next__) == expected


def rows_of_a_pass(engine, loader, batch_shape=(0, 1)):
    X_batch, y_batch = engine.Tensor(np.zeros(batch_shape, np.float32)), engine.Tensor(
        np.zeros(batch_shape[:1] + (1,), np.float32))
    rows = []
    while loader.has_next():
        loader.next_batch(X_batch, y_batch)
        np.testing.assert_array_equal(X_batch.data[:, 0], y_batch.data[:, 0] * -1)
        rows += [int(v) for v in X_batch.data[:, 0]]
    return rows


def numbered(engine, rows):
    """Features whose first column numbers the rows and targets holding minus that number."""
    X = np.repeat(np.arange(rows, dtype=np.float32)[:, None], 2, axis=1)
    return engine.Tensor(X), engine.Tensor(-X[:, :1])


# Small and empty data sets, and the draws of two and three rows, are checked natively; here the
# seed must reach the shared engine and every pass of a default loader draw from it.
def test_shuffled_passes_follow_the_engine_outputs(engine):
    engine.set_seed(1234)
    outputs = EngineOutputs(1234)
    rows = 97
    X, y = numbered(engine, rows)
    loader = engine.DataLoader(X, y, 4)  # shuffle is the default
    expected = shuffle(list(range(rows)), outputs)
    assert rows_of_a_pass(engine, loader) == expected
    for _ in range(2):
        loader.reset()
        expected = shuffle(expected, outputs)  # each pass reshuffles the previous order
        assert rows_of_a_pass(engine, loader) == expected


def test_the_same_seed_gives_the_same_permutation(engine):
    X, y = numbered(engine, 50)
    passes = []
    for _ in range(2):
        engine.set_seed(9)
        passes.append(rows_of_a_pass(engine, engine.DataLoader(X, y, 7)))
    assert passes[0] == passes[1] and passes[0] != list(range(50))


@pytest.mark.parametrize("batch_size, drop_last, sizes", [
    (4, False, [4, 4, 2]),
    (4, True, [4, 4]),
    (10, False, [10]),
    (11, True, []),
])
def test_unshuffled_batches_keep_the_row_order(engine, batch_size, drop_last, sizes):
    X, y = numbered(engine, 10)
    loader = engine.DataLoader(X, y, batch_size, shuffle=False, drop_last=drop_last)
    for _ in range(2):
        X_batch, y_batch = engine.Tensor(np.zeros((1, 1), np.float32)), engine.Tensor(
            np.zeros(1, np.float32))
        seen = []
        while loader.has_next():
            loader.next_batch(X_batch, y_batch)
            seen.append(X_batch.shape[0])
            assert X_batch.shape == [seen[-1], 2] and y_batch.shape == [seen[-1], 1]
        assert seen == sizes
        loader.reset()


def test_rows_of_any_rank(engine):
    X = np.arange(4 * 2 * 3, dtype=np.float32).reshape(4, 2, 3)
    y = np.arange(4, dtype=np.float32)
    loader = engine.DataLoader(X, y, 3, False)  # float32 arrays are accepted and copied
    X[...] = -1
    X_batch, y_batch = engine.Tensor(np.zeros(1, np.float32)), engine.Tensor(np.zeros(1, np.float32))
    loader.next_batch(X_batch, y_batch)
    assert X_batch.shape == [3, 2, 3] and y_batch.shape == [3]
    np.testing.assert_array_equal(X_batch.data, np.arange(18, dtype=np.float32).reshape(3, 2, 3))


def test_arrays_as_batch_tensors_are_left_unchanged_while_the_cursor_advances(engine):
    X, y = numbered(engine, 3)
    loader = engine.DataLoader(X, y, 2, shuffle=False)
    X_array, y_array = np.full((2, 2), 7, np.float32), np.full((2, 1), 7, np.float32)
    loader.next_batch(X_array, y_array)
    assert (X_array == 7).all() and (y_array == 7).all()
    assert rows_of_a_pass(engine, loader) == [2]


def test_an_exhausted_loader_leaves_the_batch_tensors_alone(engine):
    X, y = numbered(engine, 2)
    loader = engine.DataLoader(X, y, 2, shuffle=False)
    X_batch, y_batch = engine.Tensor(np.zeros((2, 2), np.float32)), engine.Tensor(
        np.zeros((2, 1), np.float32))
    loader.next_batch(X_batch, y_batch)
    before = X_batch.data.copy(), y_batch.data.copy()
    assert not loader.has_next()
    loader.next_batch(engine.Tensor(np.zeros(1, np.float32)), y_batch)
    loader.next_batch(X_batch, y_batch)
    np.testing.assert_array_equal(X_batch.data, before[0])
    np.testing.assert_array_equal(y_batch.data, before[1])


@pytest.mark.parametrize("call, error, message", [
    (lambda e, X, y: e.DataLoader(X, y, 0), ValueError, None),
    (lambda e, X, y: e.DataLoader(X, y, -1), TypeError, None),
    (lambda e, X, y: e.DataLoader(X, y, 2.0), TypeError, None),
    (lambda e, X, y: e.DataLoader(None, y, 4), TypeError, None),
    (lambda e, X, y: e.DataLoader(X, None, 4), TypeError, None),
    (lambda e, X, y: e.DataLoader(X, e.Tensor(np.zeros((4, 1), np.float32)), 4), RuntimeError,
     "Features and Targets must have same row count."),
    (lambda e, X, y: e.DataLoader(X, y, 2).next_batch(None, y), TypeError, None),
])
def test_refused_arguments(engine, call, error, message):
    X, y = numbered(engine, 5)
    with pytest.raises(error, match=message):
        call(engine, X, y)


def test_documentation(engine):
    assert engine.DataLoader.__doc__ == "Batch generator for training and evaluation datasets."
    signature = engine.DataLoader.__init__.__doc__
    assert "X: _engine" in signature.replace(engine.__name__, "_engine")
    assert "shuffle: bool = True, drop_last: bool = False" in signature
