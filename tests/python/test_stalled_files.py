"""Saves beside a file system that stalls one folder: a listener in a helper process holds every
open of a file in that folder for a long while before it allows it, as a scanning service that
answers late does, while a daemon thread saves there. Nothing else may wait for the stalled save:
not a save to another folder, not a fork, not the interpreter's normal exit."""
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import assert_clean_exit, run_child

STALL = 15.0  # seconds that the listener holds each open

# fanotify through ctypes: a permission event for every open of a file in the folder, answered
# only after the stall. Touches the file `held` at each event, so that a saver knows it is held.
LISTENER = """
import ctypes, os, struct, sys, time
folder, stall, held = sys.argv[1], float(sys.argv[2]), sys.argv[3]
libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                               ctypes.c_char_p]
FAN_CLOEXEC, FAN_CLASS_CONTENT, FAN_MARK_ADD = 0x1, 0x4, 0x1
FAN_OPEN_PERM, FAN_EVENT_ON_CHILD, FAN_ALLOW, AT_FDCWD = 0x10000, 0x8000000, 0x1, -100
listener = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
if listener < 0 or libc.fanotify_mark(listener, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                                      AT_FDCWD, folder.encode()) != 0:
    print("fanotify refused:", os.strerror(ctypes.get_errno()), flush=True)
    sys.exit(0)
print("ready", flush=True)
while True:
    events = os.read(listener, 4096)
    offset = 0
    while offset < len(events):
        length, _, _, _, _, event_file, _ = struct.unpack_from("=IBBHQii", events, offset)
        offset += length
        open(held, "w").close()
        time.sleep(stall)
        os.write(listener, struct.pack("=iI", event_file, FAN_ALLOW))
        os.close(event_file)
"""


@pytest.fixture()
def stalled_folder(tmp_path):
    """A folder whose opens the listener holds, and the file it touches at each."""
    folder = tmp_path / "stalled"
    folder.mkdir()
    held = tmp_path / "held"
    listener = subprocess.Popen([sys.executable, "-c", LISTENER, str(folder), str(STALL),
                                 str(held)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        said = listener.stdout.readline().decode().strip()
        if said.startswith("fanotify refused"):
            pytest.skip(f"no fanotify listener can be run here: {said}")
        assert said == "ready", said + listener.stdout.read(2000).decode()
        yield folder, held
    finally:
        listener.kill()  # its pending events are allowed as it goes
        listener.wait()


SAVING_IN_A_STALLED_FOLDER = """
    import json, time
    stalled, held, free = {stalled!r}, {held!r}, {free!r}

    def model():
        m = e.Module()
        m.register_module("fc", e.DenseLayer(3, 2))
        return m

    def save_again_and_again(saved=model()):
        while True:
            saved.save_weights(os.path.join(stalled, "w.vqn"))
    threading.Thread(target=save_again_and_again, daemon=True).start()
    while not os.path.exists(held):   # its first save waits in the stalled open
        time.sleep(0.01)

    start = time.monotonic()
    child = os.fork()
    if child == 0:
        os._exit(0)
    forked = time.monotonic() - start
    os.waitpid(child, 0)
    start = time.monotonic()
    model().save_weights(os.path.join(free, "w.vqn"))
    saved = time.monotonic() - start
    print(json.dumps({{"save": saved, "fork": forked, "ending": time.monotonic()}}), flush=True)
"""


def test_a_save_stalled_by_its_file_system_holds_up_no_other_save_nor_fork_nor_exit(
        stalled_folder, tmp_path):
    """The exit waits within its bounds (kExitWait and kStallLimit, names_in_flight.cpp) for the
    stalled save and then leaves it as a kill would; the bounds here are generous, far beyond
    those and far below the stall."""
    folder, held = stalled_folder
    free = tmp_path / "free"
    free.mkdir()
    process = run_child(SAVING_IN_A_STALLED_FOLDER.format(stalled=str(folder), held=str(held),
                                                          free=str(free)))
    ended = time.monotonic()
    assert_clean_exit(process)
    took = json.loads(process.stdout)
    assert took["fork"] < 5.0 and took["save"] < 5.0, took
    assert ended - took["ending"] < 8.0
    assert os.listdir(free) == ["w.vqn"]
