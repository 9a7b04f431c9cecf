"""How a save judges whether it may replace a file: as open(2) judges an open for writing, by the
effective ids, the groups, the file's ACL and its attributes, also where real and effective ids
differ, and also where faccessat2 is refused: by a seccomp filter that answers EPERM (as those of
older container runtimes do) or ENOSYS (as kernels before Linux 5.8 do). Each case runs in a
process of its own, made by fork in a child interpreter, which installs the filter and takes its
ids (os.setresuid, os.setresgid) before it asks open(2) and then saves. A lease's hold on the
open for writing that judges the access without faccessat2 is in test_lease_waits.py."""
import json
import os
import platform
import struct

import pytest

from conftest import assert_clean_exit, run_child
from test_files import AS_USER, WITHOUT_PROC
from test_save_races import mount_namespace_prefix

# Child code: refuse_faccessat2(error) installs, for every thread of the process, a seccomp filter
# under which faccessat2 fails with `error` and every other call runs as before. A small BPF
# program on struct seccomp_data: the architecture at offset 4, the call's number at offset 0.
REFUSE_FACCESSAT2 = """
    import ctypes, platform

    class SockFilter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                    ("k", ctypes.c_uint32)]

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]

    # (AUDIT_ARCH_*, the number of seccomp(2)); faccessat2 is 439 on both
    SECCOMP_ARCHES = {"x86_64": (0xC000003E, 317), "aarch64": (0xC00000B7, 277)}
    FACCESSAT2 = 439

    def refuse_faccessat2(error):
        arch, seccomp = SECCOMP_ARCHES[platform.machine()]
        BPF_LD_W_ABS, BPF_JEQ_K, BPF_RET_K = 0x20, 0x15, 0x06
        program = [
            (BPF_LD_W_ABS, 0, 0, 4),                  # the architecture
            (BPF_JEQ_K, 0, 3, arch),                  # another one: allowed
            (BPF_LD_W_ABS, 0, 0, 0),                  # the call's number
            (BPF_JEQ_K, 0, 1, FACCESSAT2),            # another call: allowed
            (BPF_RET_K, 0, 0, 0x00050000 | error),    # SECCOMP_RET_ERRNO
            (BPF_RET_K, 0, 0, 0x7FFF0000),            # SECCOMP_RET_ALLOW
        ]
        filters = (SockFilter * len(program))(*[SockFilter(*step) for step in program])
        fprog = SockFprog(len(program), filters)
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_NO_NEW_PRIVS, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC = 38, 1, 1
        if (libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or
                libc.syscall(ctypes.c_long(seccomp), ctypes.c_long(SECCOMP_SET_MODE_FILTER),
                             ctypes.c_long(SECCOMP_FILTER_FLAG_TSYNC), ctypes.byref(fprog)) != 0):
            raise OSError(ctypes.get_errno(), "the seccomp filter could not be installed")
        AT_FDCWD = -100
        if (libc.syscall(ctypes.c_long(FACCESSAT2), ctypes.c_long(AT_FDCWD), b"/",
                         ctypes.c_long(os.W_OK), ctypes.c_long(0)) != -1 or
                ctypes.get_errno() != error):
            raise AssertionError("the filter does not refuse faccessat2")
"""

# The filters each case runs under: none, and faccessat2 refused with an errno.
FILTERS = {"none": None, "EPERM": 1, "ENOSYS": 38}


def needs_seccomp():
    if os.geteuid() != 0:
        pytest.skip("acting as other users needs root")
    if platform.machine() not in ("x86_64", "aarch64"):
        pytest.skip("the seccomp filter is written for x86_64 and aarch64")


A, B, G, H = 4242, 4343, 4444, 4545   # two users, two groups
ROOT = 0
NO_ID = 0xFFFFFFFF


def acl(*entries):
    """The bytes of an access ACL of (tag, permissions, id) entries; the tags: 1 owner, 2 a user,
    4 the owning group, 8 a group, 16 the mask, 32 others."""
    return (struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, permissions, ident)
                                            for tag, permissions, ident in entries)).hex()


# name: (save, the files' owner, group and mode, their ACL (hex) or attribute, (real uid,
# effective uid), (real gid, effective gid), supplementary groups, the outcome). A save of a
# checkpoint places both files of the pair so.
CANNOT_OPEN, CANNOT_WRITE = "Cannot open file for writing", "Cannot write file"
CASES = {
    "a 0444 file of one's own": ("weights", A, A, 0o444, None, (A, A), (A, A), [], CANNOT_OPEN),
    "another's file, the group may write": ("weights", B, G, 0o664, None, (A, A), (A, A), [G],
                                             "saved"),
    "another's file": ("weights", B, B, 0o644, None, (A, A), (A, A), [], CANNOT_OPEN),
    "an ACL grants the user": (
        "weights", B, B, 0o660,
        acl((1, 6, NO_ID), (2, 6, A), (4, 4, NO_ID), (16, 6, NO_ID), (32, 0, NO_ID)),
        (A, A), (A, A), [], "saved"),
    "an ACL entry of the user denies what the group grants": (
        "weights", B, G, 0o664,
        acl((1, 6, NO_ID), (2, 4, A), (4, 6, NO_ID), (16, 6, NO_ID), (32, 4, NO_ID)),
        (A, A), (A, A), [G], CANNOT_OPEN),
    "the ACL's mask denies what the user's entry grants": (
        "weights", B, B, 0o640,
        acl((1, 6, NO_ID), (2, 6, A), (4, 4, NO_ID), (16, 4, NO_ID), (32, 0, NO_ID)),
        (A, A), (A, A), [], CANNOT_OPEN),
    "an immutable file": ("weights", A, A, 0o644, "+i", (A, A), (A, A), [], CANNOT_OPEN),
    # Open for writing only with O_APPEND, and its name cannot be replaced: the rename fails.
    "an append-only file": ("weights", A, A, 0o644, "+a", (A, A), (A, A), [], CANNOT_WRITE),
    "a file on a read-only mount": ("weights", A, A, 0o644, "read-only", (A, A), (A, A), [],
                                    CANNOT_OPEN),
    # Real and effective ids apart: the effective ones decide.
    "real root, effective user, root's file": ("weights", ROOT, ROOT, 0o644, None, (ROOT, A),
                                               (ROOT, A), [], CANNOT_OPEN),
    "real owner, effective other user": ("weights", A, A, 0o644, None, (A, B), (A, B), [],
                                         CANNOT_OPEN),
    "real other user, effective owner": ("weights", A, A, 0o644, None, (B, A), (B, A), [],
                                         "saved"),
    "real user, effective root": ("weights", B, B, 0o600, None, (A, ROOT), (A, ROOT), [],
                                  "saved"),
    "effective group grants": ("weights", B, G, 0o664, None, (A, A), (H, G), [], "saved"),
    "real group grants, effective one does not": ("weights", B, G, 0o664, None, (A, A), (G, H),
                                                  [], CANNOT_OPEN),
    "a checkpoint of one's own": ("checkpoint", A, A, 0o644, None, (A, A), (A, A), [], "saved"),
    "a checkpoint, real root, effective user, root's files": (
        "checkpoint", ROOT, ROOT, 0o644, None, (ROOT, A), (ROOT, A), [], CANNOT_OPEN),
}

ACCESS_CASES = """
    import json, shutil, subprocess, tempfile
    cases, filters = json.loads({cases!r}), json.loads({filters!r})
    top = tempfile.mkdtemp()          # in /tmp, which every user can reach
    os.chmod(top, 0o755)
    model = e.Module()
    model.register_module("fc", e.DenseLayer(2, 2))
    graph = e.JITGraph(model, e.Adam(0.01), e.MSELoss())

    def folders(read_only):
        # A folder that anyone may write to (not sticky) where the files are placed, and the one
        # where they are saved: the same, or a read-only view of it. None where no view is had.
        folder = tempfile.mkdtemp(dir=top)
        os.chmod(folder, 0o777)
        if not read_only:
            return folder, folder
        view = tempfile.mkdtemp(dir=top)
        if subprocess.run(["mount", "--bind", "-o", "ro", folder, view],
                          capture_output=True).returncode:
            return None
        return folder, view

    def run(case, error):
        save, owner, group, mode, extra, uids, gids, groups, _ = case
        places = folders(extra == "read-only")
        if places is None:
            return None
        folder, view = places
        names = ["w.vqn"] if save == "weights" else ["ck.weights.vqn", "ck.opt.vqn"]
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "wb") as file:
                file.write(b"old")
            os.chown(path, owner, group)
            os.chmod(path, mode)
            if extra in ("+i", "+a"):
                if subprocess.run(["chattr", extra, path], capture_output=True).returncode:
                    return None          # not on this file system
            elif extra not in (None, "read-only"):
                os.setxattr(path, "system.posix_acl_access", bytes.fromhex(extra))

        def as_caller():
            if error is not None:
                refuse_faccessat2(error)
            os.setgroups(groups)
            os.setresgid(gids[0], gids[1], gids[1])
            os.setresuid(uids[0], uids[1], uids[1])
            opened = []                  # what open(2) says of each file
            for name in names:
                try:
                    os.close(os.open(os.path.join(view, name), os.O_WRONLY))
                    opened.append("opens")
                except OSError as refused:
                    opened.append(refused.strerror)
            try:
                if save == "weights":
                    model.save_weights(os.path.join(view, names[0]))
                else:
                    graph.save_checkpoint(os.path.join(view, "ck"))
                result = "saved"
            except RuntimeError as refused:
                result = str(refused).replace(view + "/", "")
            return [opened, result]

        outcome = json.loads(in_a_process(lambda: json.dumps(as_caller())) or '"no outcome"')
        if extra in ("+i", "+a"):
            for name in names:
                subprocess.run(["chattr", "-" + extra[1:], os.path.join(folder, name)],
                               check=True)
        if view != folder:
            subprocess.run(["umount", view], check=True)
        files = {{}}
        for name in sorted(os.listdir(folder)):
            status = os.stat(os.path.join(folder, name))
            with open(os.path.join(folder, name), "rb") as file:
                files[name] = [file.read() == b"old", status.st_uid]
        return outcome + [files]

    results = {{}}
    for filter_name, error in filters.items():
        for name, case in cases.items():
            results[filter_name + ": " + name] = run(case, error)
    shutil.rmtree(top)
    print(json.dumps(results))
"""


def a_private_mount_namespace():
    """The command that runs another in a mount namespace of its own, or none where none can be
    made (the read-only mount's case is then left out)."""
    try:
        return mount_namespace_prefix()
    except pytest.skip.Exception:
        return ()


def expected_files(save, owner, group, mode, extra, uids, gids, groups, outcome):
    """The files a case leaves: each [still the old content, owner]. A save replaces them with
    files of the effective user, which cannot give them to another one, or of root, which keeps
    the owner."""
    names = ["w.vqn"] if save == "weights" else ["ck.opt.vqn", "ck.weights.vqn"]
    if outcome != "saved":
        return {name: [True, owner] for name in names}
    return {name: [False, owner if uids[1] == ROOT else uids[1]] for name in names}


@pytest.mark.parametrize("refused", FILTERS)
def test_a_save_judges_its_access_as_open_does(refused):
    """Every case decides as open(2) decides for the effective ids, with faccessat2 or without:
    a save is refused where open(2) refuses an open for writing (an append-only file, which opens
    only for appending, by its rename) and leaves the files as they were; elsewhere it replaces
    them."""
    needs_seccomp()
    process = run_child(REFUSE_FACCESSAT2 + AS_USER + ACCESS_CASES.format(
        cases=json.dumps(CASES), filters=json.dumps({refused: FILTERS[refused]})),
        prefix=a_private_mount_namespace())
    assert_clean_exit(process)
    results = json.loads(process.stdout)
    wrong, judged = [], 0
    for name, case in CASES.items():
        result = results[f"{refused}: {name}"]
        if result is None:
            continue                     # the attribute or the mount cannot be had here
        judged += 1
        opened, outcome, files = result
        expected = case[-1]
        as_open_judges = (expected == CANNOT_OPEN) == any(o != "opens" for o in opened)
        if (outcome.split(":")[0] != expected or files != expected_files(*case) or
                not (as_open_judges or case[4] == "+a")):
            wrong.append([name, result])
    assert wrong == []
    assert judged >= len(CASES) - 3


WITHOUT_PROC_OR_FACCESSAT2 = """
    folder = {folder!r}
    refuse_faccessat2(1)
    model = e.Module()
    model.register_module("fc", e.DenseLayer(2, 2))
    for name in ("existing.vqn", "new.vqn"):
        try:
            model.save_weights(os.path.join(folder, name))
            print("saved")
        except RuntimeError as error:
            print(repr(str(error).replace(folder + "/", "")))
    print(open(os.path.join(folder, "existing.vqn"), "rb").read() == b"old")
"""


def test_without_faccessat2_and_proc_an_existing_file_is_not_replaced(tmp_path):
    """No judgement of the file found can be had: it is refused rather than taken for writable,
    and the file is left as it was; a new path is still saved to."""
    needs_seccomp()
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers' runtime needs /proc")
    (tmp_path / "existing.vqn").write_bytes(b"old")
    process = run_child(REFUSE_FACCESSAT2 + WITHOUT_PROC_OR_FACCESSAT2.format(
        folder=str(tmp_path)), prefix=WITHOUT_PROC)
    assert_clean_exit(process)
    assert process.stdout.decode().split("\n")[:3] == [
        repr("Cannot open file for writing: existing.vqn"), "saved", "True"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["existing.vqn", "new.vqn"]
