"""Loads and saves of a file on which a write lease is held, as a file server (SMB, NFS) takes one
on the files it shares: the call waits for the holder to let go, lets other Python threads run
meanwhile, ends on Ctrl-C leaving the model and the files as they were, and lets a holder in the
same interpreter, whose Python SIGIO handler lets go, do so. Each case runs in a child
interpreter, the holder in a process of its own or in that same one. The kernel waits up to
/proc/sys/fs/lease-break-time (45 s by default) for a holder: every bound here is far below."""
import fcntl
import json
import os
import time

import pytest

from conftest import assert_clean_exit, run_child
from test_access_judgement import FILTERS, REFUSE_FACCESSAT2, needs_seccomp


@pytest.fixture(autouse=True)
def leases(tmp_path):
    probe = tmp_path / "probe"
    probe.write_bytes(b"")
    file = os.open(probe, os.O_RDONLY)
    try:
        fcntl.fcntl(file, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        fcntl.fcntl(file, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    except OSError as error:
        pytest.skip(f"no leases here: {error}")
    finally:
        os.close(file)
        probe.unlink()


LEASES = """
    import fcntl, json, signal, time
    folder = {folder!r}
    base = os.path.join(folder, "ck")
    WEIGHTS, STATE, PLAIN = base + ".weights.vqn", base + ".opt.vqn", base + ".w"

    def take_lease(path, let_go_after, kind=fcntl.F_WRLCK):
        # Opens `path` (which nothing else may hold open) and takes a lease of `kind` on it, a
        # write lease unless told; the holder lets go `let_go_after` seconds after the kernel asks
        # it to (never for None).
        file = os.open(path, os.O_RDONLY)
        def let_go(*_):
            if let_go_after is not None:
                time.sleep(let_go_after)
                fcntl.fcntl(file, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        signal.signal(signal.SIGIO, let_go)   # SIGIO's default action would end the holder
        fcntl.fcntl(file, fcntl.F_SETLEASE, kind)
        return file

    def hold_in_another_process(path, let_go_after, kind=fcntl.F_WRLCK):
        # Returns once the lease is held. The holder ends with this process, and after 8 s in any
        # case, so that a call that cannot be stopped ends well before the test's timeout.
        ready_read, ready_write = os.pipe()
        parent, holder = os.getpid(), os.fork()
        if holder == 0:
            quiet = os.open(os.devnull, os.O_WRONLY)   # the test reads this process's output
            os.dup2(quiet, 1)
            os.dup2(quiet, 2)
            take_lease(path, let_go_after, kind)
            os.write(ready_write, b"held")
            deadline = time.monotonic() + 8
            while os.getppid() == parent and time.monotonic() < deadline:
                time.sleep(0.05)
            os._exit(0)
        os.close(ready_write)
        assert os.read(ready_read, 4) == b"held"
        os.close(ready_read)
        return holder

    def files():
        contents = {{}}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as file:
                contents[name] = file.read()
        return contents

    class Net(e.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", e.DenseLayer(200, 200))

        def forward(self, x):
            return self.fc(x)

    model = Net()
    graph = e.JITGraph(model, e.Adam(0.01), e.MSELoss())
    rng = np.random.default_rng(0)
    loader = e.DataLoader(rng.standard_normal((8, 200)).astype(np.float32),
                          rng.standard_normal((8, 200)).astype(np.float32), 4)
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    graph.save_checkpoint(base)     # what a load would bring back
    model.save_weights(PLAIN)
    loader.reset()
    graph.fast_loop(loader)         # so that a load would change the model and the moments

    def state_now():
        graph.save_checkpoint(os.path.join(folder, "..", "now"))
        with open(os.path.join(folder, "..", "now.opt.vqn"), "rb") as file:
            return [np.array(p.data) for p in model.parameters()], file.read()

    CALLS = {{
        "load_weights": lambda: model.load_weights(PLAIN),
        "load_checkpoint": lambda: graph.load_checkpoint(base),
        "save_weights": lambda: model.save_weights(PLAIN),
        "save_checkpoint": lambda: graph.save_checkpoint(base),
    }}
"""

# (the call, the file of it that the lease is on)
CALLS = [
    ("load_weights", "PLAIN"),
    ("load_checkpoint", "WEIGHTS"),
    ("load_checkpoint", "STATE"),     # the weights read, not yet applied
    ("save_weights", "PLAIN"),        # the replaced file is opened to read its ACL
    ("save_checkpoint", "STATE"),     # the weights' temporary file made already
]

CTRL_C = """
    call, leased = CALLS[{call!r}], {leased}
    params_before, state_before = state_now()
    files_before = files()
    holder = hold_in_another_process(leased, None, {kind})
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        call()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    took = time.monotonic() - start
    os.kill(holder, signal.SIGKILL)
    os.waitpid(holder, 0)
    params_after, state_after = state_now()
    print(json.dumps({{
        "outcome": outcome, "took": took, "files unchanged": files() == files_before,
        "model unchanged": all((a == b).all() for a, b in zip(params_before, params_after)),
        "optimizer unchanged": state_after == state_before}}))
"""


@pytest.mark.parametrize("call, leased", CALLS)
def test_ctrl_c_ends_a_wait_for_a_lease_and_changes_nothing(tmp_path, call, leased):
    """Another process holds the lease and never lets go; Ctrl-C comes 0.5 s into the wait."""
    folder = tmp_path / "files"
    folder.mkdir()
    process = run_child(LEASES.format(folder=str(folder)) +
                        CTRL_C.format(call=call, leased=leased, kind="fcntl.F_WRLCK"))
    assert_ended_by_ctrl_c(process)


def assert_ended_by_ctrl_c(process):
    assert_clean_exit(process)
    result = json.loads(process.stdout)
    assert result["outcome"] == "KeyboardInterrupt"
    assert 0.5 <= result["took"] < 5
    assert result["files unchanged"] and result["model unchanged"]
    assert result["optimizer unchanged"]


@pytest.mark.parametrize("refused", ["EPERM", "ENOSYS"])
@pytest.mark.parametrize("call, leased", [CALLS[3], CALLS[4]])
def test_where_faccessat2_is_refused_a_save_waits_for_a_read_lease(tmp_path, refused, call,
                                                                   leased):
    """A read lease holds up no open for reading, which is all that a save makes of the file it
    replaces while faccessat2 judges its access; where that is refused, the save judges it by an
    open for writing, which breaks the lease: it waits for the holder as open(2) would, and
    Ctrl-C ends the wait as any other, everything as it was."""
    needs_seccomp()
    folder = tmp_path / "files"
    folder.mkdir()
    process = run_child(REFUSE_FACCESSAT2 + LEASES.format(folder=str(folder)) +
                        f"    refuse_faccessat2({FILTERS[refused]})\n" +
                        CTRL_C.format(call=call, leased=leased, kind="fcntl.F_RDLCK"))
    assert_ended_by_ctrl_c(process)


OTHER_THREADS_RUN = """
    call, leased = CALLS[{call!r}], {leased}
    holder = hold_in_another_process(leased, 1.5)
    ticks, refusals, stop = [], [], threading.Event()
    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)
    def meddle():
        # Another call on the graph while its checkpoint call runs is refused.
        time.sleep(0.5)
        try:
            graph.fast_loop(loader)
        except RuntimeError as error:
            refusals.append(str(error))
    others = [threading.Thread(target=tick)]
    if "checkpoint" in {call!r}:
        others.append(threading.Thread(target=meddle))
    start = time.monotonic()
    for thread in others:
        thread.start()
    call()
    end = time.monotonic()
    stop.set()
    for thread in others:
        thread.join()
    os.kill(holder, signal.SIGKILL)
    os.waitpid(holder, 0)
    print(json.dumps({{"took": end - start, "ticks": sum(start < t < end for t in ticks),
                      "refusals": refusals}}))
"""


@pytest.mark.parametrize("call, leased", CALLS)
def test_other_threads_run_while_a_call_waits_for_a_lease(tmp_path, call, leased):
    """The holder lets go 1.5 s after it is asked: the call waits that long, and meanwhile a
    thread that ticks every 10 ms keeps ticking."""
    folder = tmp_path / "files"
    folder.mkdir()
    process = run_child(LEASES.format(folder=str(folder)) +
                        OTHER_THREADS_RUN.format(call=call, leased=leased))
    assert_clean_exit(process)
    result = json.loads(process.stdout)
    assert 1.5 <= result["took"] < 8
    assert result["ticks"] > 20, result
    if "checkpoint" in call:
        assert len(result["refusals"]) == 1 and "already running" in result["refusals"][0]


SAME_INTERPRETER = """
    call, leased = CALLS[{call!r}], {leased}
    held = take_lease(leased, 0)
    start = time.monotonic()
    if {in_thread}:
        worker = threading.Thread(target=call)
        worker.start()
        while worker.is_alive():      # the SIGIO handler runs here, between two joins
            worker.join(0.05)
    else:
        call()
    print(json.dumps({{"took": time.monotonic() - start,
                      "let go": fcntl.fcntl(held, fcntl.F_GETLEASE) == fcntl.F_UNLCK}}))
"""


@pytest.mark.parametrize("in_thread", [False, True])
@pytest.mark.parametrize("call, leased", [CALLS[0], CALLS[2], CALLS[3]])
def test_a_lease_held_in_the_same_interpreter_is_let_go_at_once(tmp_path, call, leased,
                                                                 in_thread):
    """The holder's SIGIO handler, which lets go, is Python code of this interpreter: it runs only
    where the waiting call lets Python's signal handlers run, in the main thread or from it."""
    folder = tmp_path / "files"
    folder.mkdir()
    process = run_child(LEASES.format(folder=str(folder)) +
                        SAME_INTERPRETER.format(call=call, leased=leased, in_thread=in_thread))
    assert_clean_exit(process)
    result = json.loads(process.stdout)
    assert result["let go"] and result["took"] < 5, result


AT_EXIT = """
    hold_in_another_process({leased}, None)
    started = threading.Event()
    def call():
        started.set()
        CALLS[{call!r}]()
    threading.Thread(target=call, daemon=True).start()
    started.wait()
    time.sleep(0.3)
"""


@pytest.mark.parametrize("call, leased", [CALLS[0], CALLS[2], CALLS[4]])
def test_the_interpreter_exits_while_a_daemon_thread_waits_for_a_lease(tmp_path, call, leased):
    """The wait's checks park the thread once the interpreter finalizes, without the GIL: the
    program ends normally and at once, the lease still held."""
    folder = tmp_path / "files"
    folder.mkdir()
    start = time.monotonic()
    process = run_child(LEASES.format(folder=str(folder)) +
                        AT_EXIT.format(call=call, leased=leased))
    took = time.monotonic() - start
    assert_clean_exit(process)
    assert not process.stderr, process.stderr.decode()
    assert took < 7


LEASED_LOAD = """
    saved = e.Module()
    saved.register_module("fc", e.DenseLayer(2, 2))
    saved.save_weights(PLAIN)
    holder = hold_in_another_process(PLAIN, 0.2)
    loaded = e.Module()
    loaded.register_module("fc", e.DenseLayer(2, 2))
    try:
        loaded.load_weights(PLAIN)
        print(all((a.data == b.data).all()
                  for a, b in zip(saved.parameters(), loaded.parameters())))
    finally:
        os.kill(holder, signal.SIGKILL)
        os.waitpid(holder, 0)
"""


def test_a_load_waits_for_a_lease_on_the_file(tmp_path):
    """A file server's write lease holds an open up until the holder lets go: the load waits for
    it, as an open that may block does, rather than failing at once."""
    process = run_child(LEASES.format(folder=str(tmp_path)) + LEASED_LOAD)
    assert_clean_exit(process, ["True"])

