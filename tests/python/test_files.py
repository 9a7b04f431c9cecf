"""Weights, optimizer-state and checkpoint files from Python: round trips, damaged files, names
that collide, saves through links with their permissions, failed replacements and rollback, and
paths that are refused: not regular files, NUL bytes, other users' files and links; paths that are
not UTF-8. Programs that change users run in a child interpreter. The checkpoint round trip of a
training run is in test_jit_graph.py."""
import json
import os
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

from conftest import assert_clean_exit, run_child


def test_weights_round_trip(engine, mlp_class, tmp_path):
    source, target = mlp_class(), mlp_class()
    path = tmp_path / "weights.bin"
    source.save_weights(str(path))
    target.load_weights(str(path))
    for a, b in zip(source.parameters(), target.parameters()):
        np.testing.assert_array_equal(a.data, b.data)


def damaged_files(original):
    count = struct.unpack_from("<I", original)[0]
    name_len = struct.unpack_from("<I", original, 4)[0]
    return {
        "truncated": original[:-3],
        "huge count": struct.pack("<I", 0xFFFFFFFF) + original[4:],
        "huge name": original[:4] + struct.pack("<I", 0x7FFFFFFF) + original[8:],
        "one entry too many": struct.pack("<I", count + 1) + original[4:],
        "one entry too few": struct.pack("<I", count - 1) + original[4:],
        "a byte after the last entry": original + b"\0",
        "huge ndims": (original[:8 + name_len] + struct.pack("<I", 0xFFFFFFF0)
                       + original[12 + name_len:]),
    }


@pytest.mark.parametrize("damage", ["truncated", "huge count", "huge name", "one entry too many",
                                    "one entry too few", "a byte after the last entry",
                                    "huge ndims"])
def test_damaged_weights_files_leave_the_model_unchanged(engine, mlp_class, tmp_path, damage):
    model = mlp_class()
    good = tmp_path / "good.bin"
    model.save_weights(str(good))
    path = tmp_path / "damaged.bin"
    path.write_bytes(damaged_files(good.read_bytes())[damage])
    for p in model.parameters():
        p.data[...] = 7.0
    with pytest.raises(RuntimeError, match="damaged.bin"):
        model.load_weights(str(path))
    assert all((np.array(p.data) == 7.0).all() for p in model.parameters())
    with pytest.raises(RuntimeError, match="missing.bin"):
        model.load_weights(str(tmp_path / "missing.bin"))


def adam_graph(engine, model):
    """A graph over `model` with an Adam optimizer that has taken a few steps."""
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, (8, 3)).astype(np.float32)
    y = np.eye(2, dtype=np.float32)[np.arange(8) % 2]
    graph = engine.JITGraph(model, engine.Adam(0.01), engine.SoftmaxCrossEntropyLoss())
    loader = engine.DataLoader(X, y, 4)
    graph.trace_batch(loader)
    graph.fast_fit(loader, None, 2, verbose=False)
    return graph, loader


def dense_model(engine, **children):
    """A module that runs its children one after the other."""
    class Stack(engine.Module):
        def forward(self, x):
            for layer in self.layers:
                x = layer(x)
            return x

    model = Stack()
    model.layers = [model.register_module(name, layer) for name, layer in children.items()]
    return model


@pytest.mark.parametrize("children, key", [
    ([("x", (3, 2)), ("x", (3, 2))], "x.bias"),
    ([("a.b", (3, 2)), ("a", "b")], "a.b.bias"),
])
def test_models_whose_names_collide_are_refused_by_every_file_operation(engine, tmp_path,
                                                                       children, key):
    """named_parameters keeps one tensor per name, so a file would lose the other one."""
    model = engine.Module()
    for name, child in children:
        if child == "b":
            child = dense_model(engine, b=engine.DenseLayer(3, 2))
        else:
            child = engine.DenseLayer(*child)
        model.register_module(name, child)
    graph = engine.JITGraph(model, engine.Adam(0.01), engine.MSELoss())
    existing = tmp_path / "existing"
    engine.Module().save_weights(str(existing))
    before = [np.array(p.data) for p in model.parameters()]
    message = f"^Two tensors of the model share the name: {key}$"
    for call in (lambda: model.save_weights(str(tmp_path / "new")),
                 lambda: model.save_weights(str(existing)),
                 lambda: model.load_weights(str(existing)),
                 lambda: graph.save_checkpoint(str(tmp_path / "run")),
                 lambda: graph.load_checkpoint(str(tmp_path / "run"))):
        with pytest.raises(ValueError, match=message):
            call()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["existing"]
    assert existing.read_bytes() == b"\0\0\0\0"
    for p, b in zip(model.parameters(), before):
        np.testing.assert_array_equal(p.data, b)


@pytest.mark.parametrize("save", ["weights", "checkpoint"])
def test_saving_writes_through_links_and_keeps_permissions_and_long_names(engine, tmp_path, save):
    model = dense_model(engine, fc=engine.DenseLayer(3, 2))
    graph, _ = adam_graph(engine, model)

    def saved(path):
        if save == "weights":
            model.save_weights(str(path))
            return [path]
        graph.save_checkpoint(str(path))
        return [path.with_name(path.name + suffix) for suffix in (".weights.vqn", ".opt.vqn")]

    real = tmp_path / "real"
    real.mkdir()
    first = saved(real / "target")
    for path in first:
        path.chmod(0o600)
        (tmp_path / path.name).symlink_to(os.path.join("real", path.name))
    again = saved(tmp_path / "target")
    for link, target in zip(again, first):
        assert link.is_symlink() and target.stat().st_mode & 0o777 == 0o600
        assert link.read_bytes() == target.read_bytes()
    assert sorted(p.name for p in real.iterdir()) == sorted(p.name for p in first)
    long_name = "n" * (255 - len(".weights.vqn") if save == "checkpoint" else 255)
    for path in saved(tmp_path / long_name):
        assert path.stat().st_size > 0


@pytest.mark.parametrize("attribute, message", [
    ("+i", "^Cannot open file for writing: .*run.opt.vqn$"),   # no open for writing would succeed
    ("+a", "^Cannot write file: .*run.opt.vqn$"),              # it opens, but cannot be replaced
])
def test_a_state_file_that_cannot_be_replaced_keeps_the_previous_checkpoint(engine, tmp_path,
                                                                           attribute, message):
    """An immutable ".opt.vqn" is refused before anything is written; an append-only one refuses
    its rename after the weights file was renamed into place, which then gets its previous
    content back."""
    graph, loader = adam_graph(engine, dense_model(engine, fc=engine.DenseLayer(3, 2)))
    base = tmp_path / "run"
    graph.save_checkpoint(str(base))
    weights, state = (tmp_path / "run.weights.vqn"), (tmp_path / "run.opt.vqn")
    previous = weights.read_bytes()
    if subprocess.run(["chattr", attribute, str(state)], capture_output=True).returncode != 0:
        pytest.skip("the file system or the process cannot set the file's attribute")
    try:
        loader.reset()
        graph.fast_loop(loader)            # new weights to save
        with pytest.raises(RuntimeError, match=message):
            graph.save_checkpoint(str(base))
    finally:
        subprocess.run(["chattr", "-" + attribute[1:], str(state)], check=True)
    assert weights.read_bytes() == previous
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.opt.vqn", "run.weights.vqn"]


@pytest.mark.parametrize("make", ["two symbolic links", "a hard link", "a link to the other",
                                  "two links to one new file"])
def test_a_checkpoint_whose_two_names_lead_to_one_file_is_refused(engine, tmp_path, make):
    """The file would end up holding the optimizer state alone, and the weights would be lost."""
    graph, _ = adam_graph(engine, dense_model(engine, fc=engine.DenseLayer(3, 2)))
    weights, state = tmp_path / "p.weights.vqn", tmp_path / "p.opt.vqn"
    target = tmp_path / "target"
    if make != "two links to one new file":
        target.write_bytes(b"kept")
    if make == "two symbolic links" or make == "two links to one new file":
        weights.symlink_to("target")
        state.symlink_to(str(target))
    elif make == "a hard link":
        os.link(target, weights)
        os.link(target, state)
    else:
        weights.write_bytes(b"kept")
        state.symlink_to("p.weights.vqn")
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(RuntimeError) as refused:
        graph.save_checkpoint(str(tmp_path / "p"))
    assert str(refused.value) == f"Two paths lead to one file: {weights} and {state}"
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    contents = [path.read_bytes() if path.exists() else None for path in (weights, state)]
    assert contents == ([None, None] if make == "two links to one new file" else [b"kept"] * 2)


def test_an_optimizer_state_with_a_negative_step_count_is_refused(engine, tmp_path):
    model = dense_model(engine, fc=engine.DenseLayer(3, 2))
    graph, loader = adam_graph(engine, model)
    base = tmp_path / "run"
    graph.save_checkpoint(str(base))
    state = tmp_path / "run.opt.vqn"
    state.write_bytes(struct.pack("<i", -1) + state.read_bytes()[4:])
    for p in model.parameters():
        p.data[...] = 0.5
    with pytest.raises(RuntimeError, match="^Optimizer state is truncated or damaged: .*run.opt.vqn$"):
        graph.load_checkpoint(str(base))
    assert all((np.array(p.data) == 0.5).all() for p in model.parameters())   # weights not loaded
    graph.fast_loop(loader)
    assert all(np.isfinite(np.array(p.data)).all() for p in model.parameters())


def test_paths_that_are_not_regular_files_are_refused_by_every_file_call(tmp_path):
    # Read as a file, a folder reports a size of 2^63 bytes and a FIFO makes a load wait for a
    # writer for ever; a save must not replace either by a regular file.
    process = run_child(f"""
        base = {str(tmp_path)!r}
        os.mkdir(os.path.join(base, "folder"))
        os.mkfifo(os.path.join(base, "fifo"))
        os.symlink("folder", os.path.join(base, "link"))
        # checkpoint pairs with one such path each
        os.mkdir(os.path.join(base, "a.weights.vqn"))
        os.mkfifo(os.path.join(base, "b.opt.vqn"))
        model = e.Module()
        model.register_module("fc", e.DenseLayer(2, 2))
        graph = e.JITGraph(e.DenseLayer(2, 2), e.Adam(0.01), e.MSELoss())
        calls = [(call, os.path.join(base, name), os.path.join(base, name))
                 for call in (model.load_weights, model.save_weights)
                 for name in ("folder", "fifo", "link")]
        calls += [(model.load_weights, "/dev/zero", "/dev/zero")]
        calls += [(call, os.path.join(base, pair), os.path.join(base, pair + suffix))
                  for call in (graph.load_checkpoint, graph.save_checkpoint)
                  for pair, suffix in (("a", ".weights.vqn"), ("b", ".opt.vqn"))]
        for call, argument, refused in calls:
            try:
                call(argument)
                print("accepted")
            except RuntimeError as error:
                print("refused" if str(error) == "Not a regular file: " + refused else error)
        print(sorted(os.listdir(base)) == ["a.weights.vqn", "b.opt.vqn", "fifo", "folder", "link"])
    """)
    assert_clean_exit(process, ["refused"] * 11 + ["True"])


def test_every_file_call_refuses_a_path_with_a_nul_byte(engine, tmp_path):
    # The system calls read a path only up to the NUL: "w\0.vqn" would be the file "w".
    cut = tmp_path / "w"
    cut.write_bytes(b"kept")
    model = engine.Module()
    model.register_module("fc", engine.DenseLayer(2, 2))
    graph = engine.JITGraph(model, engine.Adam(0.01), engine.MSELoss())
    path = str(cut) + "\0.vqn"
    for call in (model.save_weights, model.load_weights, graph.save_checkpoint,
                 graph.load_checkpoint):
        with pytest.raises(ValueError) as refused:
            call(path)
        assert str(refused.value) == "Path contains a NUL byte: " + str(cut) + "\\0.vqn"
    assert cut.read_bytes() == b"kept"
    assert [p.name for p in tmp_path.iterdir()] == ["w"]


def save_into(engine, call, path):
    """The outcome of saving a small model by `call` ("weights" or "checkpoint") to `path`."""
    model = dense_model(engine, fc=engine.DenseLayer(3, 2))
    try:
        if call == "weights":
            model.save_weights(path)
        else:
            engine.JITGraph(model, engine.Adam(0.01), engine.MSELoss()).save_checkpoint(path)
        return "saved"
    except RuntimeError as error:
        return str(error)


@pytest.mark.parametrize("unnamed", ["deleted file", "memfd", "O_TMPFILE"])
def test_a_save_to_the_proc_entry_of_a_file_without_a_name_is_refused(engine, tmp_path, unnamed):
    """The link text of such an entry, "<path> (deleted)", names no file of it: a save there
    would replace or create an unrelated one."""
    if unnamed == "deleted file":
        file = open(tmp_path / "target.vqn", "w+b")
        os.remove(tmp_path / "target.vqn")
        (tmp_path / "target.vqn (deleted)").write_bytes(b"unrelated")
    elif unnamed == "memfd":
        file = os.fdopen(os.memfd_create("w.vqn"), "w+b")
    else:
        file = tempfile.TemporaryFile(dir=tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    with file:
        path = f"/proc/self/fd/{file.fileno()}"
        assert save_into(engine, "weights", path) == "Cannot open file for writing: " + path
        assert os.fstat(file.fileno()).st_size == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert not os.path.exists("/memfd:w.vqn (deleted)")
    if unnamed == "deleted file":
        assert (tmp_path / "target.vqn (deleted)").read_bytes() == b"unrelated"


def test_a_save_to_the_proc_entry_of_a_named_file_replaces_that_file(engine, tmp_path):
    named = tmp_path / "named.vqn"
    named.write_bytes(b"old")
    with open(named, "rb") as file:
        assert save_into(engine, "weights", f"/proc/self/fd/{file.fileno()}") == "saved"
    assert named.read_bytes() != b"old" and len(named.read_bytes()) > 4
    assert [p.name for p in tmp_path.iterdir()] == ["named.vqn"]


ACL_HELPERS = """
    import json, stat, struct
    NO_ID = 0xFFFFFFFF
    ACCESS_ACL, DEFAULT_ACL = "system.posix_acl_access", "system.posix_acl_default"

    def acl(*entries):
        # (tag, permissions, id) entries; the tags: 1 owner, 2 a user, 4 the owning group,
        # 8 a group, 16 the mask, 32 others.
        return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, permissions, ident)
                                               for tag, permissions, ident in entries)

    def save(path):
        model = e.Module()
        model.register_module("fc", e.DenseLayer(2, 2))
        model.save_weights(path)

    def acl_of(path):
        try:
            return os.getxattr(path, ACCESS_ACL).hex()
        except OSError:
            return None
"""

ACL_SAVES = """
    folder = {folder!r}
    results = {{}}
    kept = os.path.join(folder, "kept.vqn")
    open(kept, "wb").close()
    limited = acl((1, 6, NO_ID), (2, 4, 4242), (4, 0, NO_ID), (16, 4, NO_ID), (32, 0, NO_ID))
    try:
        os.setxattr(kept, ACCESS_ACL, limited)
    except OSError:
        print("null")
        sys.exit(0)
    save(kept)
    results["kept"] = [acl_of(kept) == limited.hex(), oct(stat.S_IMODE(os.stat(kept).st_mode))]

    shared = os.path.join(folder, "shared")
    os.mkdir(shared)
    plain = os.path.join(shared, "plain.vqn")
    open(plain, "wb").close()
    os.chmod(plain, 0o600)
    os.setxattr(shared, DEFAULT_ACL, acl((1, 7, NO_ID), (2, 6, 4242), (4, 5, NO_ID),
                                         (16, 7, NO_ID), (32, 5, NO_ID)))
    save(plain)
    results["plain"] = [acl_of(plain), oct(stat.S_IMODE(os.stat(plain).st_mode))]
    print(json.dumps(results))
"""

# Runs a command with /proc unmounted, in a mount namespace of its own.
WITHOUT_PROC = ("unshare", "--mount", "--propagation", "private", "--",
                "sh", "-c", 'umount -l /proc && exec "$0" "$@"')


@pytest.mark.parametrize("proc", ["mounted", "not mounted"])
def test_a_replaced_file_keeps_its_access_acl_and_gains_none(tmp_path, proc):
    """The owning group has no access and one more user may read: after a save, the same holds,
    rather than the owning group reading through the mask. A file without an ACL gets none from
    its folder's default ACL. Without /proc the ACL is read from the file opened for reading."""
    prefix = ()
    if proc == "not mounted":
        if os.geteuid() != 0:
            pytest.skip("unmounting /proc needs root")
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("the sanitizers' runtime needs /proc")
        prefix = WITHOUT_PROC
    process = run_child(ACL_HELPERS + ACL_SAVES.format(folder=str(tmp_path)), prefix=prefix)
    assert_clean_exit(process)
    results = json.loads(process.stdout)
    if results is None:
        pytest.skip("the file system takes no ACLs")
    assert results == {"kept": [True, "0o640"], "plain": [None, "0o600"]}


PLANTED_PROC = """
    folder = {folder!r}
    planted = os.path.join(folder, "planted")
    open(planted, "wb").close()
    try:
        os.setxattr(planted, ACCESS_ACL, acl((1, 6, NO_ID), (2, 6, 4343), (4, 0, NO_ID),
                                             (16, 6, NO_ID), (32, 0, NO_ID)))
    except OSError:
        print("null")
        sys.exit(0)
    # A plain folder in place of /proc, whose descriptor entries all lead to the planted file.
    os.makedirs("/proc/self/fd")
    for descriptor in range(1024):
        os.symlink(planted, f"/proc/self/fd/{{descriptor}}")
    kept = os.path.join(folder, "kept.vqn")
    open(kept, "wb").close()
    os.chmod(kept, 0o600)
    save(kept)
    print(json.dumps([acl_of(kept), oct(stat.S_IMODE(os.stat(kept).st_mode))]))
"""

# Runs a command with a plain folder of its own in place of /proc, in a mount namespace of its own.
WITH_PLAIN_PROC = ("unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                   'umount -l /proc && mount -t tmpfs tmpfs /proc && exec "$0" "$@"')


def test_a_plain_folder_standing_in_for_proc_gives_no_acl(tmp_path):
    """Where /proc is a tree that someone else made, its descriptor entries lead where they like:
    the ACL of the file replaced is read from the file itself, not from what they lead to."""
    if os.geteuid() != 0:
        pytest.skip("mounting over /proc needs root")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers' runtime needs /proc")
    process = run_child(ACL_HELPERS + PLANTED_PROC.format(folder=str(tmp_path)),
                        prefix=WITH_PLAIN_PROC)
    assert_clean_exit(process)
    if json.loads(process.stdout) is None:
        pytest.skip("the file system takes no ACLs")
    assert json.loads(process.stdout) == [None, "0o600"]


AS_USER = """
    def in_a_process(call):
        # Runs `call` in a child process of its own and gives what it returns, as text: nothing
        # where it raised.
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read)
                os.write(write, str(call()).encode())
            finally:
                os._exit(0)
        os.close(write)
        with os.fdopen(read) as pipe:
            result = pipe.read()
        os.waitpid(pid, 0)
        return result

    def as_user(user, groups, call):
        # Runs `call` in a child of its own as `user` (and the group of that number) with the
        # supplementary `groups`, and gives what it returns, as text.
        def as_them():
            os.setgroups(groups)
            os.setgid(user)
            os.setuid(user)
            return call()
        return in_a_process(as_them)
"""


OTHER_USERS = """
    import json, shutil, stat, tempfile
    CALLER, OTHER, GROUP = 4242, 4343, 4444
    top = tempfile.mkdtemp()          # in /tmp, which every user can reach
    os.chmod(top, 0o755)
    folder = os.path.join(top, "callers")
    os.mkdir(folder)
    os.chown(folder, CALLER, CALLER)
    model = e.Module()
    model.register_module("fc", e.DenseLayer(2, 2))
    graph = e.JITGraph(model, e.Adam(0.01), e.MSELoss())

    def place(name, owner, group, mode):
        path = os.path.join(folder, name)
        with open(path, "wb") as file:
            file.write(b"old")
        os.chown(path, owner, group)
        os.chmod(path, mode)
        return path

    def attempt(call):
        try:
            call()
            return "saved"
        except RuntimeError as error:
            return str(error).replace(folder + "/", "").replace(top + "/", "")

    def outcome(result):
        files = {}
        for name in sorted(os.listdir(folder)):
            status = os.stat(os.path.join(folder, name))
            with open(os.path.join(folder, name), "rb") as file:
                old = file.read() == b"old"
            files[name] = [status.st_uid, status.st_gid, oct(stat.S_IMODE(status.st_mode)), old]
        return [result, files]

    def as_caller(call):
        # As an unprivileged user that belongs to GROUP.
        return as_user(CALLER, [GROUP], lambda: attempt(call))

    def clear():
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))

    results = {}
    for name, owner, group, mode in [("read_only", CALLER, CALLER, 0o444),
                                     ("theirs", OTHER, OTHER, 0o644),
                                     ("group_writable", OTHER, GROUP, 0o664)]:
        path = place(name, owner, group, mode)
        results[name] = outcome(as_caller(lambda: model.save_weights(path)))
        clear()
    for name, mode in [("checkpoint_read_only", 0o444), ("checkpoint_write_only", 0o620)]:
        place("run.weights.vqn", CALLER if mode == 0o444 else OTHER, GROUP, mode)
        place("run.opt.vqn", CALLER, GROUP, 0o644)
        base = os.path.join(folder, "run")
        results[name] = outcome(as_caller(lambda: graph.save_checkpoint(base)))
        clear()
    # The caller's own file in a group that the caller is not in: the group cannot be kept.
    path = place("own_in_their_group", CALLER, OTHER, 0o640)
    results["own_in_their_group"] = outcome(as_caller(lambda: model.save_weights(path)))
    clear()
    # Another user's set-group-id file, which the caller may not give a second link to where
    # hard links are protected, nor copy aside with its owner.
    place("run.weights.vqn", OTHER, GROUP, 0o2670)
    place("run.opt.vqn", CALLER, GROUP, 0o644)
    results["checkpoint_theirs_set_group_id"] = outcome(
        as_caller(lambda: graph.save_checkpoint(base)))
    clear()
    # Another user's link to a folder, in a sticky folder that anyone may write to.
    shared, elsewhere = os.path.join(top, "shared"), os.path.join(top, "elsewhere")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    os.mkdir(elsewhere)
    os.chmod(elsewhere, 0o777)
    os.symlink(elsewhere, os.path.join(shared, "run"))
    os.lchown(os.path.join(shared, "run"), OTHER, OTHER)
    path = os.path.join(shared, "run", "w.vqn")
    results["their_link_in_a_sticky_folder"] = [as_caller(lambda: model.save_weights(path)),
                                                os.listdir(elsewhere)]
    path = place("users_private", CALLER, GROUP, 0o600)
    results["root_replacing_a_users_file"] = outcome(attempt(lambda: model.save_weights(path)))
    shutil.rmtree(top)
    print(json.dumps(results))
"""


def test_saves_respect_the_files_and_links_of_other_users():
    """As an unprivileged user: a file is replaced only where an open for writing would succeed,
    keeps what it may of its owner and group, and another user's link does not steer the save."""
    if os.geteuid() != 0:
        pytest.skip("acting as other users needs root")
    process = run_child(AS_USER + OTHER_USERS)
    assert_clean_exit(process)
    results = json.loads(process.stdout)
    caller, other, group = 4242, 4343, 4444
    with open("/proc/sys/fs/protected_hardlinks") as setting:
        protected_hard_links = setting.read().strip() == "1"
    assert results == {
        # Files the caller could not open for writing are refused before anything is written.
        "read_only": ["Cannot open file for writing: read_only",
                      {"read_only": [caller, caller, "0o444", True]}],
        "theirs": ["Cannot open file for writing: theirs",
                   {"theirs": [other, other, "0o644", True]}],
        # Replaced: the caller may keep the group, which it belongs to, but not the owner.
        "group_writable": ["saved", {"group_writable": [caller, group, "0o664", False]}],
        "checkpoint_read_only": ["Cannot open file for writing: run.weights.vqn",
                                 {"run.opt.vqn": [caller, group, "0o644", True],
                                  "run.weights.vqn": [caller, group, "0o444", True]}],
        # A file that can be neither linked nor copied aside is not replaced: the pair could
        # not be put back if the second rename failed.
        "checkpoint_write_only": ["Cannot write file: run.weights.vqn",
                                  {"run.opt.vqn": [caller, group, "0o644", True],
                                   "run.weights.vqn": [other, group, "0o620", True]}],
        # Where the group cannot be kept, its members get nothing they had.
        "own_in_their_group": ["saved", {"own_in_their_group": [caller, caller, "0o600", False]}],
        # A file that could not be put back as it was is not replaced.
        "checkpoint_theirs_set_group_id": (
            ["Cannot write file: run.weights.vqn",
             {"run.opt.vqn": [caller, group, "0o644", True],
              "run.weights.vqn": [other, group, "0o2670", True]}] if protected_hard_links else
            ["saved", {"run.opt.vqn": [caller, group, "0o644", False],
                       "run.weights.vqn": [caller, group, "0o670", False]}]),
        # The save does not go where another user's link leads.
        "their_link_in_a_sticky_folder": ["Cannot open file for writing: shared/run/w.vqn", []],
        # Root keeps a user's private file theirs.
        "root_replacing_a_users_file": ["saved",
                                        {"users_private": [caller, group, "0o600", False]}],
    }


RACING_LINK = """
    import shutil, signal, tempfile
    VICTIM, OTHER = {victim}, 4343
    top = tempfile.mkdtemp()
    os.chmod(top, 0o755)
    shared, target = os.path.join(top, "shared"), os.path.join(top, "target")
    run, away = os.path.join(shared, "run"), os.path.join(shared, "away")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    os.mkdir(target)            # the victim's own folder, where the other user may not write
    os.chown(target, VICTIM, VICTIM)
    os.mkdir(run)
    os.chown(run, OTHER, OTHER)
    os.chmod(run, 0o777)
    attacker = os.fork()
    if attacker == 0:           # keeps putting its own link to the target in place of its folder
        os.setgroups([])
        os.setgid(OTHER)
        os.setuid(OTHER)
        while True:
            try:
                os.rename(run, away)
                os.symlink(target, run)
                os.unlink(run)
                os.rename(away, run)
            except OSError:
                pass
    def save_often():
        model = e.Module()
        model.register_module("fc", e.DenseLayer(2, 2))
        saved = 0
        for _ in range(3000):
            try:
                model.save_weights(os.path.join(run, "w.vqn"))
                saved += 1
            except RuntimeError:
                pass
        return saved > 0

    saved_some = as_user(VICTIM, [], save_often)
    os.kill(attacker, signal.SIGKILL)
    os.waitpid(attacker, 0)
    print(saved_some, os.listdir(target))
    shutil.rmtree(top)
"""


@pytest.mark.parametrize("victim", ["root", "a user"])
def test_a_link_raced_into_a_sticky_folder_does_not_steer_a_save(victim):
    """Another user keeps swapping its folder on the path for its own link to the victim's
    folder: the save lands in the folder that was checked or fails, never where the link
    leads."""
    if os.geteuid() != 0:
        pytest.skip("acting as other users needs root")
    user = "0" if victim == "root" else "4242"
    process = run_child(AS_USER + RACING_LINK.replace("{victim}", user))
    assert_clean_exit(process, ["True", "[]"])


def shown(path):
    """A bytes path as the engine's messages show it: undecodable bytes as \\xNN, NUL as \\0."""
    return path.decode("utf-8", "backslashreplace").replace("\0", "\\0")


@pytest.fixture
def undecodable_folder(tmp_path):
    """A folder whose name is not UTF-8, as bytes."""
    folder = os.fsencode(tmp_path) + b"/run\xff"
    os.mkdir(folder)
    return folder


def test_paths_that_are_not_utf8_round_trip(engine, undecodable_folder):
    source = dense_model(engine, fc=engine.DenseLayer(3, 2))
    graph, _ = adam_graph(engine, source)
    source.save_weights(undecodable_folder + b"/w.vqn")
    graph.save_checkpoint(undecodable_folder + b"/c")
    from_weights = dense_model(engine, fc=engine.DenseLayer(3, 2))
    from_weights.load_weights(undecodable_folder + b"/w.vqn")
    from_checkpoint = dense_model(engine, fc=engine.DenseLayer(3, 2))
    engine.JITGraph(from_checkpoint, engine.Adam(0.01), engine.MSELoss()).load_checkpoint(
        undecodable_folder + b"/c")
    for target in (from_weights, from_checkpoint):
        for a, b in zip(source.parameters(), target.parameters()):
            np.testing.assert_array_equal(a.data, b.data)
    assert sorted(os.listdir(undecodable_folder)) == [b"c.opt.vqn", b"c.weights.vqn", b"w.vqn"]


# (call, path under the folder, error, message before the path as shown, suffix the call adds)
REFUSED_BYTES_PATHS = [
    ("save_weights", b"missing\xff/w.vqn", RuntimeError, "Cannot open file for writing: ", ""),
    ("load_weights", b"missing\xff/w.vqn", RuntimeError, "Cannot open file for reading: ", ""),
    ("save_checkpoint", b"missing\xff/c", RuntimeError, "Cannot open file for writing: ",
     ".weights.vqn"),
    ("load_checkpoint", b"missing\xff/c", None, None, None),   # a missing pair changes nothing
    ("save_weights", b"w\xff\0.vqn", ValueError, "Path contains a NUL byte: ", ""),
    ("load_weights", b"w\xff\0.vqn", ValueError, "Path contains a NUL byte: ", ""),
    ("save_checkpoint", b"c\xff\0", ValueError, "Path contains a NUL byte: ", ""),
    ("load_checkpoint", b"c\xff\0", ValueError, "Path contains a NUL byte: ", ""),
    ("load_weights", b"damaged\xff.vqn", RuntimeError,
     "Damaged weights file (it ends inside the entry count): ", ""),
    ("load_checkpoint", b"damaged\xff", RuntimeError,
     "Damaged weights file (it ends inside the entry count): ", ".weights.vqn"),
]


@pytest.mark.parametrize("call, name, error, message, suffix", REFUSED_BYTES_PATHS)
def test_refusals_of_paths_that_are_not_utf8_show_their_bytes_escaped(
        engine, undecodable_folder, call, name, error, message, suffix):
    """Not the UnicodeDecodeError that decoding such a message strictly would raise."""
    model = dense_model(engine, fc=engine.DenseLayer(3, 2))
    graph = engine.JITGraph(model, engine.Adam(0.01), engine.MSELoss())
    for damaged in (b"damaged\xff.vqn", b"damaged\xff.weights.vqn"):
        with open(undecodable_folder + b"/" + damaged, "wb") as file:
            file.write(b"\1\0\0")
    target = graph if call.endswith("checkpoint") else model
    path = undecodable_folder + b"/" + name
    before = [np.array(p.data) for p in model.parameters()]
    if error is None:
        getattr(target, call)(path)
    else:
        with pytest.raises(error) as refused:
            getattr(target, call)(path)
        assert str(refused.value) == message + shown(path + suffix.encode())
        assert "\\xff" in str(refused.value)
    for p, b in zip(model.parameters(), before):
        np.testing.assert_array_equal(p.data, b)


SAVING_AT_EXIT = """
    import time
    model = e.Module()
    model.register_module("fc", e.DenseLayer({size}, {size}))
    graph = e.JITGraph(model, e.Adam(0.01), e.MSELoss())
    path = {path!r}
    def save_again_and_again():
        while True:
            {save}
    threading.Thread(target=save_again_and_again, daemon=True).start()
    time.sleep({delay})
"""


# (the save, the names it gives its files beside the path "w")
SAVES_AT_EXIT = [
    ("model.save_weights(path)", ["w"]),
    ("graph.save_checkpoint(path)", ["w.opt.vqn", "w.weights.vqn"]),   # a set of two renames
]


@pytest.mark.parametrize("save, names", SAVES_AT_EXIT)
def test_a_normal_exit_leaves_no_temporary_file_of_a_save_in_a_daemon_thread(engine, tmp_path,
                                                                            save, names):
    """A daemon thread saves a 34 MB model over and over while the program ends (status 0): each
    run leaves the destination whole (a checkpoint's both files), or nothing, and never a
    temporary file, since its name holds the process id. The runs overlap so that enough of them
    fit in a few seconds."""
    size, runs, together = 2900, 12, 4
    reference = tmp_path / "reference"
    reference.mkdir()
    model = engine.Module()
    model.register_module("fc", engine.DenseLayer(size, size))
    model.save_weights(str(reference / "w"))
    engine.JITGraph(model, engine.Adam(0.01), engine.MSELoss()).save_checkpoint(
        str(reference / "w"))
    env = dict(os.environ, VELQUOR_ENGINE=engine.__name__)
    prelude = "import os, threading, importlib\ne = importlib.import_module(os.environ['VELQUOR_ENGINE'])\n"
    folders = [tmp_path / f"run{run}" for run in range(runs)]
    for start in range(0, runs, together):
        children = []
        for run in range(start, min(start + together, runs)):
            folders[run].mkdir()
            code = prelude + textwrap.dedent(SAVING_AT_EXIT.format(
                size=size, path=str(folders[run] / "w"), save=save,
                delay=0.1 + 0.05 * (run % 4)))
            children.append(subprocess.Popen([sys.executable, "-c", code], env=env,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        for child in children:
            _, stderr = child.communicate(timeout=60)
            assert child.returncode == 0, stderr.decode()
    left = {folder.name: sorted(os.listdir(folder)) for folder in folders}
    assert all(found in ([], names) for found in left.values()), left
    for folder in folders:
        for name in os.listdir(folder):
            assert (folder / name).stat().st_size == (reference / name).stat().st_size


FORKS_DURING_SAVES = """
    folder = {folder!r}
    model = e.Module()
    model.register_module("fc", e.DenseLayer(1000, 1000))
    failures = []
    def save_often():
        for _ in range(30):
            try:
                model.save_weights(os.path.join(folder, "w.vqn"))
            except RuntimeError as error:
                failures.append(str(error))
    saver = threading.Thread(target=save_often)
    saver.start()
    children = 0
    while saver.is_alive():
        child = os.fork()
        if child == 0:
            sys.exit(0)  # a normal exit, beside the parent's save in flight
        os.waitpid(child, 0)
        children += 1
    saver.join()
    print(children > 0, failures, sorted(os.listdir(folder)))
"""


def test_a_child_that_exits_normally_leaves_its_parents_saves_alone(tmp_path):
    """Children forked while a thread saves, and exiting at once, neither wait for nor remove
    the parent's temporary files: every save of the parent lands."""
    process = run_child(FORKS_DURING_SAVES.format(folder=str(tmp_path)))
    assert_clean_exit(process, ["True", "[]", "['w.vqn']"])
