"""fast_fit's progress lines go through sys.stdout: wherever Python's own output goes, in the same
order, with the same texts; a sys.stdout that is None drops them, one that raises stops the fit,
and a daemon thread printing them while the interpreter exits lets it exit normally."""
import concurrent.futures
import contextlib
import io

import numpy as np
import pytest

from conftest import assert_clean_exit, run_child

f32 = np.float32


def bias_model(engine, printed=None):
    """y = w x + b from zero weights on inputs of zeros: only the bias learns, and a target of
    0.5 gives a loss of exactly 0.25 while the learning rate is 0. Its forward prints `printed`."""
    class Bias(engine.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", engine.DenseLayer(1, 1))
            for tensor in self.fc.parameters():
                tensor.data[:] = 0

        def forward(self, x):
            if printed is not None:
                print(printed)
            return self.fc(x)

    return Bias()


def bias_graph(engine, learning_rate, model=None):
    model = bias_model(engine) if model is None else model
    graph = engine.JITGraph(model, engine.SGD(learning_rate), engine.MSELoss())
    targets = np.full((2, 1), 0.5, f32)
    loader = engine.DataLoader(np.zeros_like(targets), targets, 1, shuffle=False)
    return graph, model, loader


def test_lines_reach_a_redirected_stdout_in_order_with_python_output(engine, capfd):
    graph, _, loader = bias_graph(engine, 0.0, bias_model(engine, printed="forward"))
    validation = engine.DataLoader(np.zeros((1, 1), f32), np.full((1, 1), 0.5, f32), 1)
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        print("before trace")
        graph.trace_batch(loader)
        print("between")
        graph.fast_fit(loader, validation, 5, n_iter_no_change=1)
        print("after")
    assert buffer.getvalue().splitlines() == [
        "before trace", "forward", "between",
        "Epoch 0 | Train Loss: 0.25 | Val Loss: 0.25",
        "Epoch 1 | Train Loss: 0.25 | Val Loss: 0.25",
        "Early stopping at epoch 1",
        "after"]
    assert capfd.readouterr().out == ""


def test_lines_keep_their_place_in_a_block_buffered_stdout():
    # Piped, sys.stdout holds Python's lines in its buffer until it fills or the program ends (as
    # it does unless PYTHONUNBUFFERED is set, which the test run may have): a line written past
    # it would come out first.
    process = run_child("""
        sys.stdout.reconfigure(write_through=False)
        model = e.DenseLayer(1, 1)
        graph = e.JITGraph(model, e.SGD(0.0), e.MSELoss())
        loader = e.DataLoader(np.zeros((2, 1), np.float32), np.zeros((2, 1), np.float32), 1)
        graph.trace_batch(loader)
        print("before")
        graph.fast_fit(loader, None, 2)
        print("after")
    """)
    assert_clean_exit(process)
    assert [line.split(" |")[0] for line in process.stdout.decode().splitlines()] == [
        "before", "Epoch 0", "Epoch 1", "after"]


class RaisingOnSecondLine:
    def __init__(self, method):
        self.method = method
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        if self.method == "write" and len(self.writes) == 2:
            raise ValueError("write refused")

    def flush(self):
        if self.method == "flush" and len(self.writes) == 2:
            raise ValueError("flush refused")


def fitted_bias(engine, epochs):
    graph, model, loader = bias_graph(engine, 0.25)
    graph.trace_batch(loader)
    graph.fast_fit(loader, None, epochs, verbose=False)
    return np.array(model.fc.parameters()[1].data)


# The fit runs 4 epochs of a line each. Without a sys.stdout the lines are dropped and all 4 run;
# a write or flush that raises on the second line stops the fit in epoch 1, after its training
# pass, and the graph runs again afterwards.
@pytest.mark.parametrize("stdout, epochs_run", [
    (None, 4),
    (RaisingOnSecondLine("write"), 2),
    (RaisingOnSecondLine("flush"), 2),
], ids=["None", "write raises", "flush raises"])
def test_a_missing_or_failing_stdout(engine, capfd, stdout, epochs_run):
    graph, model, loader = bias_graph(engine, 0.25)
    graph.trace_batch(loader)
    with contextlib.redirect_stdout(stdout):
        if stdout is None:
            graph.fast_fit(loader, None, 4)
        else:
            with pytest.raises(ValueError, match=f"{stdout.method} refused"):
                graph.fast_fit(loader, None, 4)
            assert [line.split(" |")[0] for line in stdout.writes] == ["Epoch 0", "Epoch 1"]
    assert capfd.readouterr().out == ""
    np.testing.assert_array_equal(model.fc.parameters()[1].data, fitted_bias(engine, epochs_run))
    graph.fast_fit(loader, None, 1, verbose=False)


def test_a_stdout_without_flush_gets_every_line(engine):
    # Python's print needs no flush of such a stream, and neither does the fit.
    class WriteOnly:
        def __init__(self):
            self.writes = []

        def write(self, text):
            self.writes.append(text)

    graph, model, loader = bias_graph(engine, 0.25)
    graph.trace_batch(loader)
    stdout = WriteOnly()
    with contextlib.redirect_stdout(stdout):
        graph.fast_fit(loader, None, 3)
    assert [line.split(" |")[0] for line in stdout.writes] == ["Epoch 0", "Epoch 1", "Epoch 2"]
    np.testing.assert_array_equal(model.fc.parameters()[1].data, fitted_bias(engine, 3))


def test_the_interpreter_exits_normally_while_daemon_threads_print_progress_lines():
    # Each line takes the GIL and runs Python code (a slow write), which is where the finalizing
    # interpreter ends a daemon thread.
    code = """
        import time
        class SlowStdout:
            def write(self, text):
                sum(range(2000))
            def flush(self):
                pass
        sys.stdout = SlowStdout()
        started = threading.Barrier(5)
        def fit():
            graph = e.JITGraph(e.DenseLayer(1, 1), e.SGD(0.0), e.MSELoss())
            loader = e.DataLoader(np.zeros((2, 1), np.float32), np.zeros((2, 1), np.float32), 1)
            graph.trace_batch(loader)
            started.wait()
            while True:
                graph.fast_fit(loader, None, 50)
        for _ in range(4):
            threading.Thread(target=fit, daemon=True).start()
        started.wait()
        time.sleep(0.05)
    """
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for process in pool.map(lambda _: run_child(code), range(16)):
            assert_clean_exit(process)
            assert process.stderr == b""
