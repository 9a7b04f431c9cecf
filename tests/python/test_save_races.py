"""Saves beside other writers and other users: two writers saving one path or one checkpoint at
once, writers that exchange the path's name with another, files that another user planted in a
sticky folder, and paths through /proc links that stand for a folder or a file rather than for
their text. Races and mounts run in child interpreters."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import assert_clean_exit, run_child
from test_files import AS_USER

UNDER_SANITIZERS = "libasan" in os.environ.get("LD_PRELOAD", "")

TWO_WRITERS = """
    import json, threading
    path, save, writers = {path!r}, {save!r}, {writers!r}
    SAVES = {saves}

    def saver(value):
        model = e.Module()
        model.register_module("fc", e.DenseLayer(3, 2))
        for p in model.parameters():
            p.data[...] = value
        if save == "weights":
            return lambda: model.save_weights(path)
        graph = e.JITGraph(model, e.Adam(0.01), e.MSELoss())
        return lambda: graph.save_checkpoint(path)

    def save_often(value):
        call, failures = saver(value), []
        for _ in range(SAVES):
            try:
                call()
            except RuntimeError as error:
                failures.append(str(error))
        return failures

    saver(0.0)()                       # both writers replace a file from the start
    if writers == "processes":
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read)
                os.write(write, json.dumps(save_often(1.0)).encode())
            finally:
                os._exit(0)
        os.close(write)
        failures = save_often(2.0)
        with os.fdopen(read) as pipe:
            failures += json.loads(pipe.read())
        os.waitpid(pid, 0)
    else:
        failures = []
        threads = [threading.Thread(target=lambda v=v: failures.extend(save_often(v)))
                   for v in (1.0, 2.0)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    # Each file whole and from one writer: its values all come from one model.
    loaded = e.Module()
    loaded.register_module("fc", e.DenseLayer(3, 2))
    loaded.load_weights(path if save == "weights" else path + ".weights.vqn")
    values = sorted({{float(v) for p in loaded.parameters() for v in np.asarray(p.data).ravel()}})
    if save == "checkpoint":
        graph = e.JITGraph(loaded, e.Adam(0.01), e.MSELoss())
        graph.load_checkpoint(path)
    print(json.dumps({{"failures": failures[:3], "failed": len(failures), "values": values,
                      "names": sorted(os.listdir(os.path.dirname(path)))}}))
"""


# Threads, which take turns at the GIL between saves, meet less often than processes.
@pytest.mark.parametrize("save, writers, saves", [("weights", "processes", 300),
                                                  ("weights", "threads", 500),
                                                  ("checkpoint", "processes", 300),
                                                  ("checkpoint", "threads", 300)])
def test_two_writers_saving_one_path_never_fail(tmp_path, save, writers, saves):
    """Another writer renaming its own new file over the path meanwhile is no reason to fail:
    the name is one the caller may write, whatever it holds by now."""
    if UNDER_SANITIZERS:
        saves = 100
    process = run_child(TWO_WRITERS.format(path=str(tmp_path / "w.vqn"), save=save,
                                           writers=writers, saves=saves), timeout=120)
    assert_clean_exit(process)
    result = json.loads(process.stdout)
    assert result["failures"] == [] and result["failed"] == 0
    assert result["values"] in ([1.0], [2.0])
    names = ["w.vqn"] if save == "weights" else ["w.vqn.opt.vqn", "w.vqn.weights.vqn"]
    assert result["names"] == names


EXCHANGED = """
    import ctypes, json, signal
    path, other, save, exchangers, saves = {path!r}, {other!r}, {save!r}, {exchangers}, {saves}
    destination = path if save == "weights" else path + ".weights.vqn"
    libc = ctypes.CDLL(None, use_errno=True)
    AT_FDCWD, RENAME_EXCHANGE = -100, 2

    def model_of(value):
        model = e.Module()
        model.register_module("fc", e.DenseLayer(3, 2))
        for p in model.parameters():
            p.data[...] = value
        return model

    model_of(0.0).save_weights(destination)
    model_of(3.0).save_weights(other)
    exchange = lambda: libc.renameat2(AT_FDCWD, destination.encode(), AT_FDCWD, other.encode(),
                                      RENAME_EXCHANGE)
    if exchange() != 0:
        print(json.dumps({{"no exchange": os.strerror(ctypes.get_errno())}}))
        sys.exit(0)
    pids = []
    for _ in range(exchangers):
        pid = os.fork()
        if pid == 0:
            while True:
                exchange()
        pids.append(pid)
    saver = model_of(1.0)
    if save == "checkpoint":
        graph = e.JITGraph(saver, e.Adam(0.01), e.MSELoss())
    failures = []
    for _ in range(saves):
        try:
            saver.save_weights(path) if save == "weights" else graph.save_checkpoint(path)
        except RuntimeError as error:
            failures.append(str(error))
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    # Both names hold a whole file: of the saver, or the two that the exchangers started with.
    values = []
    for name in (destination, other):
        loaded = model_of(-1.0)
        loaded.load_weights(name)
        values.append(sorted({{float(v) for p in loaded.parameters()
                              for v in np.asarray(p.data).ravel()}}))
    print(json.dumps({{"failures": failures[:3], "failed": len(failures), "values": values,
                      "names": sorted(os.listdir(os.path.dirname(path)))}}))
"""


@pytest.mark.parametrize("save", ["weights", "checkpoint"])
def test_saves_beside_writers_that_exchange_two_names_never_fail(tmp_path, save):
    """Four processes keep exchanging the destination's name with another one
    (renameat2 RENAME_EXCHANGE), so that the name holds one file, then the other, and never
    none: the file found is one the caller may write, whichever it is."""
    saves = 100 if UNDER_SANITIZERS else 300
    process = run_child(EXCHANGED.format(path=str(tmp_path / "w.vqn"),
                                         other=str(tmp_path / "other.vqn"), save=save,
                                         exchangers=4, saves=saves), timeout=120)
    assert_clean_exit(process)
    result = json.loads(process.stdout)
    if "no exchange" in result:
        pytest.skip("renameat2 cannot exchange names here: " + result["no exchange"])
    assert result["failures"] == [] and result["failed"] == 0
    assert all(values in ([0.0], [1.0], [3.0]) for values in result["values"]), result
    names = ["other.vqn", "w.vqn"] if save == "weights" else [
        "other.vqn", "w.vqn.opt.vqn", "w.vqn.weights.vqn"]
    assert result["names"] == names


PLANTED = """
    import json, shutil, stat, tempfile
    CALLER, PLANTER, FOLDER_OWNER = 4242, 4343, 4545
    top = tempfile.mkdtemp()          # in /tmp, which every user can reach
    os.chmod(top, 0o755)
    model = e.Module()
    model.register_module("fc", e.DenseLayer(2, 2))
    graph = e.JITGraph(model, e.Adam(0.01), e.MSELoss())

    def attempt(call, folder):
        try:
            call()
            return "saved"
        except RuntimeError as error:
            return str(error).replace(folder + "/", "")

    def outcome(folder):
        files = {{}}
        for name in sorted(os.listdir(folder)):
            status = os.stat(os.path.join(folder, name))
            with open(os.path.join(folder, name), "rb") as file:
                planted = file.read() == b"planted"
            files[name] = [status.st_uid, oct(stat.S_IMODE(status.st_mode)), planted]
        return files

    results = {{}}
    for caller, folder_owner, owner, save in {cases}:
        folder = tempfile.mkdtemp(dir=top)
        os.chown(folder, folder_owner, folder_owner)
        os.chmod(folder, 0o1777)
        names = ["w.vqn"] if save == "weights" else ["ck.weights.vqn", "ck.opt.vqn"]
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "wb") as file:
                file.write(b"planted")
            os.chown(path, owner, owner)
            os.chmod(path, 0o666)
        if save == "weights":
            call = lambda: model.save_weights(os.path.join(folder, "w.vqn"))
        else:
            call = lambda: graph.save_checkpoint(os.path.join(folder, "ck"))
        if caller == 0:
            result = attempt(call, folder)
        else:
            def as_caller():
                os.umask(0o077)
                return attempt(call, folder)
            result = as_user(caller, [], as_caller)
        results[" ".join(map(str, (caller, folder_owner, owner, save)))] = [result,
                                                                            outcome(folder)]
    shutil.rmtree(top)
    print(json.dumps(results))
"""

# (caller, the sticky folder's owner, the owner of the files there, the save)
PLANTED_CASES = [
    (0, 0, 4343, "weights"),          # root saving in a folder like /tmp
    (0, 0, 4343, "checkpoint"),
    (4242, 0, 4343, "weights"),       # a user with umask 077
    (4242, 0, 4343, "checkpoint"),
    (0, 4545, 4343, "weights"),       # neither root's nor the folder owner's
    (0, 4545, 4545, "weights"),       # the folder owner's
    (0, 0, 0, "checkpoint"),          # the caller's own
    (4242, 0, 4242, "weights"),
]


def test_a_file_planted_in_a_sticky_folder_by_another_user_is_not_replaced():
    """The planter would own the new file and could read and rewrite it: like an open for
    writing where the kernel protects regular files, the save is refused. The caller's own file
    and the folder owner's file are replaced."""
    if os.geteuid() != 0:
        pytest.skip("acting as other users needs root")
    process = run_child(AS_USER + PLANTED.format(cases=PLANTED_CASES))
    assert_clean_exit(process)
    results = json.loads(process.stdout)
    refused_pair = ["Cannot open file for writing: ck.weights.vqn",
                    {"ck.opt.vqn": [4343, "0o666", True], "ck.weights.vqn": [4343, "0o666", True]}]
    refused_file = ["Cannot open file for writing: w.vqn", {"w.vqn": [4343, "0o666", True]}]
    assert results == {
        "0 0 4343 weights": refused_file,
        "0 0 4343 checkpoint": refused_pair,
        "4242 0 4343 weights": refused_file,
        "4242 0 4343 checkpoint": refused_pair,
        "0 4545 4343 weights": refused_file,
        "0 4545 4545 weights": ["saved", {"w.vqn": [4545, "0o666", False]}],
        "0 0 0 checkpoint": ["saved", {"ck.opt.vqn": [0, "0o666", False],
                                       "ck.weights.vqn": [0, "0o666", False]}],
        "4242 0 4242 weights": ["saved", {"w.vqn": [4242, "0o666", False]}],
    }


def mount_namespace_prefix():
    """The command that runs another in a mount namespace of its own: a user namespace too where
    the process is not root. Skips the test where neither can be made."""
    prefix = ("unshare", "--mount", "--propagation", "private")
    if os.geteuid() != 0:
        prefix = ("unshare", "--user", "--map-root-user") + prefix[1:]
    if subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace can be made here")
    return prefix


def save_weights_code(path):
    """Child code that saves a small model to `path` and prints the outcome."""
    return f"""
        model = e.Module()
        model.register_module("fc", e.DenseLayer(2, 2))
        try:
            model.save_weights({path!r})
            print("saved")
        except RuntimeError as error:
            print(repr(str(error)))
    """


def test_a_save_through_the_root_of_a_process_in_another_mount_namespace_lands_there(tmp_path):
    """/proc/<pid>/root leads to that process's root, where the folder is another one than the
    caller's folder of the same path."""
    prefix = mount_namespace_prefix()
    folder = tmp_path / "shared"
    folder.mkdir()
    (folder / "w.vqn").write_bytes(b"host")
    other = subprocess.Popen(
        [*prefix, "sh", "-c", 'mount -t tmpfs none "$0" && echo ready && exec sleep 60',
         str(folder)], stdout=subprocess.PIPE)
    try:
        assert other.stdout.readline() == b"ready\n"
        through = f"/proc/{other.pid}/root{folder}"
        process = run_child(save_weights_code(through + "/w.vqn"))
        assert_clean_exit(process, ["saved"])
        assert sorted(os.listdir(through)) == ["w.vqn"]
        assert len(open(through + "/w.vqn", "rb").read()) > 4
    finally:
        other.kill()
        other.wait()
    assert (folder / "w.vqn").read_bytes() == b"host"
    assert sorted(os.listdir(folder)) == ["w.vqn"]


LAZILY_UNMOUNTED = """
    import subprocess
    folder = {folder!r}
    subprocess.run(["mount", "-t", "tmpfs", "none", folder], check=True)
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    subprocess.run(["umount", "-l", folder], check=True)
    model = e.Module()
    model.register_module("fc", e.DenseLayer(2, 2))
    for link in ("/proc/self/fd", "/dev/fd"):
        model.save_weights(f"{{link}}/{{descriptor}}/{{link.split('/')[1]}}.vqn")
    print(sorted(os.listdir(descriptor)), os.listdir(folder))
"""


def test_a_save_through_the_proc_entry_of_a_folder_lands_in_that_folder(tmp_path):
    """The folder open at the descriptor is on a file system unmounted lazily: its link text
    names the host's folder that it was mounted on, which must not get the file."""
    folder = tmp_path / "mounted"
    folder.mkdir()
    process = run_child(LAZILY_UNMOUNTED.format(folder=str(folder)),
                        prefix=mount_namespace_prefix())
    assert_clean_exit(process)
    assert process.stdout.decode().split("\n")[0] == "['dev.vqn', 'proc.vqn'] []"


def test_a_save_through_the_proc_entry_of_a_removed_working_folder_is_refused(tmp_path):
    """The link text is "<path> (deleted)", which may well name a folder of someone else's; the
    removed folder itself takes no new file."""
    removed, decoy = tmp_path / "work", tmp_path / "work (deleted)"
    removed.mkdir()
    decoy.mkdir()
    process = run_child(f"""
        os.chdir({str(removed)!r})
        os.rmdir({str(removed)!r})
    """ + save_weights_code("/proc/self/cwd/w.vqn"))
    assert_clean_exit(process)
    assert process.stdout.decode().strip() == repr(
        "Cannot open file for writing: /proc/self/cwd/w.vqn")
    assert os.listdir(decoy) == []


# Holds up for half a second each fork handler that a thread other than the main one installs
# (pthread_atfork reaches the C library as __register_atfork), touching the file that HELD_ATFORK
# names first: so a fork can come while a thread is within the making of something that installs
# fork handlers, such as the engine's record of the names that saves make.
HOLD_ATFORK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef int (*register_atfork)(void (*)(void), void (*)(void), void (*)(void), void *);

int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void),
                      void *dso) {
  register_atfork real = (register_atfork)dlsym(RTLD_NEXT, "__register_atfork");
  if (syscall(SYS_gettid) != getpid()) {
    const char *held = getenv("HELD_ATFORK");
    if (held != NULL) close(open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    struct timespec pause = {0, 500 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return real(prepare, parent, child, dso);
}
"""

FIRST_SAVE_BESIDE_FORKS = """
    import time
    path, held = {path!r}, os.environ["HELD_ATFORK"]
    model = e.Module()
    model.register_module("fc", e.DenseLayer(2, 2))
    saver = threading.Thread(target=model.save_weights, args=(path,))

    def ends_within(pid, seconds):
        deadline = time.monotonic() + seconds
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return False
            time.sleep(0.01)
        return True

    saver.start()                     # the process's first save
    children, hung = 0, 0
    while saver.is_alive() or children == 0:
        child = os.fork()
        if child == 0:
            sys.exit(0)               # a normal exit, which runs the engine's exit step
        hung += not ends_within(child, 5)
        children += 1
    saver.join()
    print(hung, os.path.exists(held), os.path.getsize(path) > 4)
"""


def test_a_child_forked_during_a_threads_first_save_exits(tmp_path):
    """The record of temporary names installs exit and fork handlers as it is made. Made by a
    thread's first save, a fork meanwhile would give the child a record half made, which its
    exit would wait for for ever; it is made at import instead, so that a thread's first save
    installs nothing. A library held up in the installing of fork handlers by other threads
    (HOLD_ATFORK) holds none up here: the main thread forks all through the save, and every
    child exits at once."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the library that holds fork handlers up")
    source, library = tmp_path / "hold_atfork.c", tmp_path / "hold_atfork.so"
    source.write_text(HOLD_ATFORK)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
                   check=True, capture_output=True)
    held = tmp_path / "held"
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    process = run_child(FIRST_SAVE_BESIDE_FORKS.format(path=str(tmp_path / "w.vqn")),
                        prefix=("env", f"LD_PRELOAD={preload}", f"HELD_ATFORK={held}"))
    assert_clean_exit(process)
    assert process.stdout.decode().split() == ["0", "False", "True"]
