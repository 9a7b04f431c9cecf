#include "core/files/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/files/atomic_file_moves.h"
#include "core/files/file_descriptor.h"
#include "core/files/regular_file.h"
#include "core/files/wait_check.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using velquor::nn::core::files::FileDescriptor;
using velquor::nn::core::files::FileMoves;
using velquor::nn::core::files::FileWrite;
using velquor::nn::core::files::WaitCheck;
using velquor::nn::core::files::write_file_atomically;
using velquor::nn::core::files::write_files_atomically;
using velquor::nn::test::file_contents;
using velquor::nn::test::message_of;
using velquor::nn::test::TemporaryFolder;

void write_text(const std::string& path, const char* text) {
  write_file_atomically(path, [&](std::ostream& out) { out << text; });
}

mode_t permission_bits(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

std::ptrdiff_t entries_in(const std::string& folder) {
  return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}

TEST(AtomicFile, ReplacesTheFileWhole) {
  TemporaryFolder folder("atomic_file_replaces");
  const std::string file = folder.file("data.bin");
  write_text(file, "first");
  write_text(file, "second, longer");
  EXPECT_EQ(file_contents(file), "second, longer");
  EXPECT_EQ(folder.entry_count(), 1u);
}

// A failed write, whether the stream fails or the writer throws, leaves the old file and no
// temporary file.
TEST(AtomicFile, FailedWritesLeaveTheOldFile) {
  TemporaryFolder folder("atomic_file_failures");
  const std::string file = folder.file("data.bin");
  write_text(file, "good");

  EXPECT_EQ(message_of([&] {
              write_file_atomically(file, [](std::ostream& out) {
                out << "half";
                out.setstate(std::ios::badbit);
              });
            }),
            "Cannot write file: " + file);
  EXPECT_THROW(write_file_atomically(file,
                                     [](std::ostream& out) {
                                       out << "half";
                                       throw std::logic_error("writer failed");
                                     }),
               std::logic_error);
  EXPECT_EQ(file_contents(file), "good");
  EXPECT_EQ(folder.entry_count(), 1u);
}

// Content larger than the writer's block, in pieces of every size, arrives whole and in order.
TEST(AtomicFile, WritesLargeContentInAnyPieces) {
  TemporaryFolder folder("atomic_file_large");
  const std::string file = folder.file("large.bin");
  std::string expected;
  write_file_atomically(file, [&](std::ostream& out) {
    for (std::size_t size = 1; expected.size() < 300000; size = size * 3 + 1) {
      const std::string piece(size, static_cast<char>('a' + size % 26));
      out << piece;
      out.put('|');
      expected += piece + '|';
    }
  });
  EXPECT_EQ(file_contents(file), expected);
}

// See NOTE [ What a write replaces ]: links are written through, with the temporary file beside
// the file they lead to, and a dangling link gets its file.
TEST(AtomicFile, WritesThroughSymbolicLinks) {
  TemporaryFolder folder("atomic_file_links");
  fs::create_directories(folder.file("real"));
  fs::create_directories(folder.file("links"));
  const std::string target = folder.file("real/data.bin");
  write_text(target, "old");
  fs::create_symlink("../real/data.bin", folder.file("links/relative"));
  fs::create_symlink(folder.file("links/relative"), folder.file("links/chain"));
  fs::create_symlink("../real/new.bin", folder.file("links/dangling"));

  write_text(folder.file("links/chain"), "through two links");
  EXPECT_TRUE(fs::is_symlink(folder.file("links/chain")));
  EXPECT_TRUE(fs::is_symlink(folder.file("links/relative")));
  EXPECT_EQ(file_contents(target), "through two links");

  write_text(folder.file("links/dangling"), "created");
  EXPECT_TRUE(fs::is_symlink(folder.file("links/dangling")));
  EXPECT_EQ(file_contents(folder.file("real/new.bin")), "created");

  // Nothing but the links in their folder, nothing but the two files beside the target.
  EXPECT_EQ(entries_in(folder.file("links")), 3);
  EXPECT_EQ(entries_in(folder.file("real")), 2);

  fs::create_symlink("loop_b", folder.file("links/loop_a"));
  fs::create_symlink("loop_a", folder.file("links/loop_b"));
  const std::string loop = folder.file("links/loop_a");
  EXPECT_EQ(message_of([&] { write_text(loop, "x"); }), "Cannot open file for writing: " + loop);
}

// Another user's link in a sticky folder that anyone may write to is not followed, wherever it
// stands in the path, as the kernel would not follow it either: it could redirect the write to
// any file or folder. A link of this process's user or of the folder's owner is followed.
TEST(AtomicFile, AnotherUsersLinkInASharedStickyFolderIsNotFollowed) {
  TemporaryFolder folder("atomic_file_shared_folder");
  const std::string shared = folder.file("shared"), theirs_folder = folder.file("theirs_folder");
  fs::create_directories(shared);
  fs::create_directories(folder.file("elsewhere"));
  fs::create_directories(theirs_folder);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(theirs_folder.c_str(), 01777), 0);
  const std::string target = folder.file("elsewhere/target");
  const auto link = [&](const std::string& to, const std::string& at, uid_t owner) {
    fs::create_symlink(to, at);
    return ::lchown(at.c_str(), owner, owner) == 0;
  };
  const uid_t me = ::geteuid(), them = me + 4242;
  bool given_away = link(target, shared + "/theirs", them);
  given_away &= link(folder.file("elsewhere"), shared + "/theirs_dir", them);
  link(target, shared + "/mine", me);
  link(folder.file("elsewhere"), shared + "/mine_dir", me);
  link("shared", folder.file("to_shared"), me);  // a link of mine that leads into the folder
  // The folder belongs to them: their link there is as good as the folder itself.
  given_away &= ::chown(theirs_folder.c_str(), them, them) == 0;
  given_away &= link(target, theirs_folder + "/owners", them);
  if (!given_away) GTEST_SKIP() << "cannot give a link or a folder away";

  const struct {
    std::string path;
    bool followed;
  } cases[] = {
      {shared + "/theirs", false},
      {shared + "/theirs_dir/target", false},
      {folder.file("to_shared/theirs"), false},
      {folder.file("to_shared/theirs_dir/target"), false},
      {shared + "/mine", true},
      {shared + "/mine_dir/target", true},
      {folder.file("to_shared/mine"), true},
      {theirs_folder + "/owners", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    write_text(target, "kept");
    if (c.followed) {
      write_text(c.path, "through");
      EXPECT_EQ(file_contents(target), "through");
    } else {
      EXPECT_EQ(message_of([&] { write_text(c.path, "redirected"); }),
                "Cannot open file for writing: " + c.path);
      EXPECT_EQ(file_contents(target), "kept");
    }
    EXPECT_EQ(entries_in(folder.file("elsewhere")), 1);
  }
}

TEST(AtomicFile, KeepsThePermissionBitsOfTheFileItReplaces) {
  TemporaryFolder folder("atomic_file_permissions");
  const std::string file = folder.file("data.bin");
  std::vector<mode_t> modes = {0600, 0640, 0751};
  // A read-only file only where the process may open one for writing all the same (as root).
  if (::geteuid() == 0) modes.push_back(0444);
  for (const mode_t bits : modes) {
    SCOPED_TRACE(bits);
    write_text(file, "before");
    ASSERT_EQ(::chmod(file.c_str(), bits), 0);
    write_text(file, "after");
    EXPECT_EQ(permission_bits(file), bits);
    EXPECT_EQ(file_contents(file), "after");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    fs::remove(file);
  }
  // A new file gets what the umask leaves of rw for all.
  const mode_t umask_bits = ::umask(022);
  write_text(file, "new");
  ::umask(umask_bits);
  EXPECT_EQ(permission_bits(file), 0644u);
}

// A file replaced keeps its owner and group, where the process may give them (here as root: a
// user's private file stays theirs rather than becoming root's).
TEST(AtomicFile, KeepsTheOwnerAndGroupOfTheFileItReplaces) {
  TemporaryFolder folder("atomic_file_owner");
  const std::string file = folder.file("data.bin");
  write_text(file, "theirs");
  const uid_t owner = ::geteuid() + 4242;
  const gid_t group = ::getegid() + 4343;
  if (::chown(file.c_str(), owner, group) != 0) GTEST_SKIP() << "cannot give a file away";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  write_text(file, "still theirs");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, owner);
  EXPECT_EQ(status.st_gid, group);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(file_contents(file), "still theirs");
}

// Installs in the calling thread (a child made by fork, which has no other) a seccomp filter
// under which faccessat2 fails with `error`, as the filters of older container runtimes answer
// (EPERM) and kernels before Linux 5.8 do (ENOSYS); every other call runs. False where none can
// be installed.
bool refuse_faccessat2(int error) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_faccessat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) &
                                                     SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0 &&
         ::syscall(SYS_faccessat2, AT_FDCWD, "/", F_OK, 0) == -1 && errno == error;
}

// Where faccessat2 is refused, a file is still judged as open(2) judges it, by the effective
// ids: in a child under the filter, one's own file is replaced and a file that one may not write
// is not. As root, the child's effective user is another one and its real user root, whom the C
// library's fallback would ask about; otherwise the file not to be written has no write bits.
TEST(AtomicFile, WhereFaccessat2IsRefusedTheEffectiveIdsStillDecide) {
  const bool root = ::geteuid() == 0;
  const uid_t user = 4242;
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE(error);
    TemporaryFolder folder("atomic_file_no_faccessat2");
    ASSERT_EQ(::chmod(folder.file("").c_str(), 0777), 0);
    const std::string own = folder.file("own"), other = folder.file("other");
    write_text(own, "old");
    write_text(other, "old");
    if (root) {
      ASSERT_EQ(::chown(own.c_str(), user, user), 0);
    } else {
      ASSERT_EQ(::chmod(other.c_str(), 0444), 0);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      if (!refuse_faccessat2(error)) _exit(3);
      if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(0, user, user) != 0 ||
                   ::setresuid(0, user, user) != 0)) {
        _exit(4);
      }
      if (message_of([&] { write_text(own, "new"); }) != "no exception") _exit(1);
      if (message_of([&] { write_text(other, "new"); }) != "Cannot open file for writing: " +
                                                              other) {
        _exit(2);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no seccomp filter can be installed here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: own file refused, 2: other file replaced";
    EXPECT_EQ(file_contents(own), "new");
    EXPECT_EQ(file_contents(other), "old");
    EXPECT_EQ(folder.entry_count(), 2u);
  }
}

// A path gets a new file: another hard link of the file it held keeps the previous content.
TEST(AtomicFile, OtherHardLinksKeepThePreviousContent) {
  TemporaryFolder folder("atomic_file_hard_links");
  const std::string file = folder.file("data.bin"), other = folder.file("other.bin");
  write_text(file, "before");
  fs::create_hard_link(file, other);
  write_text(file, "after");
  EXPECT_EQ(file_contents(file), "after");
  EXPECT_EQ(file_contents(other), "before");
}

// The temporary name stays within the limit on name length whatever the file's name.
TEST(AtomicFile, NamesUpToTheLimitWork) {
  TemporaryFolder folder("atomic_file_long_names");
  for (const std::size_t length : {200, 250, 255}) {
    SCOPED_TRACE(length);
    const std::string file = folder.file(std::string(length, 'n'));
    write_text(file, "long");
    write_text(file, "longer");
    EXPECT_EQ(file_contents(file), "longer");
    fs::remove(file);
  }
  EXPECT_EQ(folder.entry_count(), 0u);
}

// Nothing but a regular file is replaced: the write is refused before any temporary file exists.
TEST(AtomicFile, RefusesToReplaceWhatIsNotARegularFile) {
  TemporaryFolder folder("atomic_file_not_regular");
  fs::create_directories(folder.file("folder/inside"));
  ASSERT_EQ(::mkfifo(folder.file("fifo").c_str(), 0600), 0);
  fs::create_symlink("folder", folder.file("link_to_folder"));
  std::vector<std::string> paths = {folder.file("folder"), folder.file("fifo"),
                                    folder.file("link_to_folder")};
  // A device node of its own (the null device's numbers), where the process may make one.
  const std::string device = folder.file("device");
  if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) paths.push_back(device);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    bool written = false;
    EXPECT_EQ(message_of([&] {
                write_file_atomically(path, [&](std::ostream&) { written = true; });
              }),
              "Not a regular file: " + path);
    EXPECT_FALSE(written);
  }
  EXPECT_TRUE(fs::is_directory(folder.file("folder/inside")));
  EXPECT_TRUE(fs::is_fifo(folder.file("fifo")));
  EXPECT_EQ(fs::exists(device), fs::is_character_file(device));
  EXPECT_EQ(folder.entry_count(), paths.size());
}

// A set whose last rename fails gets back what the earlier renames replaced, or loses what they
// created. The second file's writer puts a non-empty folder where its file was, which no rename
// can replace.
TEST(AtomicFile, AFailedSetPutsBackWhatItReplaced) {
  for (const bool first_existed : {true, false}) {
    SCOPED_TRACE(first_existed);
    TemporaryFolder folder("atomic_file_set_rollback");
    const std::string first = folder.file("first"), second = folder.file("second");
    if (first_existed) write_text(first, "old first");
    write_text(second, "old second");
    const auto block_second = [&](std::ostream& out) {
      out << "new second";
      fs::remove(second);
      fs::create_directories(second + "/inside");
    };
    EXPECT_EQ(message_of([&] {
                write_files_atomically({{first, [](std::ostream& out) { out << "new first"; }},
                                        {second, block_second}});
              }),
              "Cannot write file: " + second);
    if (first_existed) {
      EXPECT_EQ(file_contents(first), "old first");
    } else {
      EXPECT_FALSE(fs::exists(first));
    }
    EXPECT_TRUE(fs::is_directory(second + "/inside"));
    EXPECT_EQ(folder.entry_count(), first_existed ? 2u : 1u);  // no temporary or set-aside file
  }

  // A set that succeeds leaves nothing aside.
  TemporaryFolder folder("atomic_file_set");
  const std::string first = folder.file("first"), second = folder.file("second");
  for (const char* text : {"one", "two"}) {
    write_files_atomically({{first, [&](std::ostream& out) { out << text << " first"; }},
                            {second, [&](std::ostream& out) { out << text << " second"; }}});
  }
  EXPECT_EQ(file_contents(first), "two first");
  EXPECT_EQ(file_contents(second), "two second");
  EXPECT_EQ(folder.entry_count(), 2u);
}

// Two paths of a set that lead to one file would leave it holding only the later content: the
// set is refused before anything is written, whether the file is there or is to be created.
TEST(AtomicFile, ASetWhosePathsLeadToOneFileIsRefused) {
  TemporaryFolder folder("atomic_file_one_file");
  const std::string file = folder.file("file"), hard = folder.file("hard"), soft = folder.file("soft");
  write_text(file, "kept");
  fs::create_hard_link(file, hard);
  fs::create_symlink("file", soft);
  fs::create_symlink(folder.file("new"), folder.file("to_new_absolute"));
  fs::create_symlink("new", folder.file("to_new_relative"));
  fs::create_directories(folder.file("sub"));
  const std::pair<std::string, std::string> cases[] = {
      {file, hard},
      {soft, file},
      {hard, soft},
      {file, file},
      {file, folder.file("sub/../file")},
      {folder.file("to_new_absolute"), folder.file("to_new_relative")},
      {folder.file("new"), folder.file("sub/../new")},
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(first + " and " + second);
    bool written = false;
    const auto write = [&](std::ostream& out) {
      written = true;
      out << "lost";
    };
    EXPECT_EQ(message_of([&] { write_files_atomically({{first, write}, {second, write}}); }),
              "Two paths lead to one file: " + first + " and " + second);
    EXPECT_FALSE(written);
    EXPECT_EQ(file_contents(file), "kept");
    EXPECT_EQ(folder.entry_count(), 6u);  // the file, its three links, one more link, sub
  }
}

// A folder of the path swapped for a link while the content is written, as another user who owns
// that folder could do, does not steer the write: it lands in the folder that was checked, now
// under its new name, and nothing reaches where the link leads.
TEST(AtomicFile, AFolderSwappedForALinkMeanwhileDoesNotSteerTheWrite) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "replacing a file" : "creating a file");
    TemporaryFolder folder("atomic_file_swapped_folder");
    const std::string run = folder.file("run"), moved = folder.file("moved");
    const std::string elsewhere = folder.file("elsewhere");
    fs::create_directories(run);
    fs::create_directories(elsewhere);
    if (existed) write_text(run + "/w", "old");
    write_file_atomically(run + "/w", [&](std::ostream& out) {
      out << "new";
      fs::rename(run, moved);
      fs::create_symlink(elsewhere, run);
    });
    EXPECT_EQ(file_contents(moved + "/w"), "new");
    EXPECT_EQ(entries_in(moved), 1);
    EXPECT_EQ(entries_in(elsewhere), 0);
  }
}

// The system's renames, links and syncs, except those that a case makes fail; and a check, at
// every rename, that each watched path holds a file.
struct ScriptedMoves {
  std::set<int> failing_renames;  // counted from 1 in the order the set makes them
  bool links_fail = false;
  std::vector<std::string> watched;
  int renames = 0;
  std::vector<std::pair<int, struct stat>> synced{};  // the renames made by then, the folder
  std::vector<int> sync_errors{};  // what each folder sync in turn fails with; 0 or none: it syncs
  std::vector<std::string> renamed_from{};

  void expect_watched_present(const char* when) const {
    for (const std::string& path : watched) {
      EXPECT_TRUE(fs::exists(path)) << path << " " << when << " rename " << renames;
    }
  }

  FileMoves moves() {
    return {[this](int folder, const char* from, const char* to) {
              ++renames;
              renamed_from.emplace_back(from);
              expect_watched_present("before");
              if (failing_renames.count(renames) != 0) {
                errno = EPERM;
                return -1;
              }
              const int result = ::renameat(folder, from, folder, to);
              expect_watched_present("after");
              return result;
            },
            [this](int folder, const char* existing, const char* name) {
              if (!links_fail) return ::linkat(folder, existing, folder, name, 0);
              errno = EPERM;  // as on a file system without hard links
              return -1;
            },
            [this](int folder) {
              struct stat status {};
              EXPECT_EQ(::fstat(folder, &status), 0);
              synced.emplace_back(renames, status);
              if (synced.size() <= sync_errors.size() && sync_errors[synced.size() - 1] != 0) {
                errno = sync_errors[synced.size() - 1];
                return -1;
              }
              return ::fsync(folder);
            }};
  }
};

// A set of three files whose renames are made to fail: the files that the failure leaves behind
// get back what they held, nothing stays aside, and each path holds a file at every rename, so
// that a reader never finds one missing. The renames come in order: the three files into place,
// then the earlier ones back. Where a file cannot get a second link, a copy is kept instead.
TEST(AtomicFile, AFailedRenameInASetPutsBackEveryFileAndNeverEmptiesAPath) {
  const struct {
    const char* name;
    std::set<int> failing_renames;
    std::size_t failing_file;  // whose rename fails; 3 for none
  } cases[] = {
      {"none fails", {}, 3},
      {"the first file's", {1}, 0},
      {"the second file's", {2}, 1},
      {"the last file's", {3}, 2},
  };
  for (const bool links_fail : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (links_fail ? ", without links" : ""));
      TemporaryFolder folder("atomic_file_scripted");
      const std::vector<std::string> paths = {folder.file("a"), folder.file("b"), folder.file("c")};
      std::vector<FileWrite> files;
      for (const std::string& path : paths) {
        write_text(path, ("old " + path).c_str());
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        files.push_back({path, [&path](std::ostream& out) { out << "new " << path; }});
      }
      ScriptedMoves script{c.failing_renames, links_fail, paths};
      const std::string message = message_of([&] { write_files_atomically(files, script.moves()); });
      const bool failed = c.failing_file < paths.size();
      EXPECT_EQ(message, failed ? "Cannot write file: " + paths[c.failing_file] : "no exception");
      for (const std::string& path : paths) {
        EXPECT_EQ(file_contents(path), (failed ? "old " : "new ") + path);
        EXPECT_EQ(permission_bits(path), 0640u);
      }
      EXPECT_EQ(folder.entry_count(), paths.size());
      // A set that lands makes its renames durable: their one folder is synced, once, after the
      // last one.
      struct stat folder_status {};
      ASSERT_EQ(::stat(folder.file("").c_str(), &folder_status), 0);
      EXPECT_EQ(script.synced.size(), failed ? 0u : 1u);
      for (const auto& [renames_before, synced] : script.synced) {
        EXPECT_EQ(renames_before, 3);
        EXPECT_EQ(synced.st_ino, folder_status.st_ino);
      }
    }
  }
}

// What a name holds is swapped before it is kept aside for a rollback. A link aside reads
// nothing, so it keeps another file renamed over the name meanwhile, which a failure of the
// second rename puts back. A copy aside must be of the file checked, and a symbolic link (to a
// private file) is kept aside neither way: the set is refused before any rename, no copy of what
// the link leads to is made, and the paths keep what they hold.
TEST(AtomicFile, ANameSwappedBeforeItIsKeptAsideIsKeptOnlyWhereNothingIsRead) {
  const struct {
    const char* name;
    bool to_link, links_fail;
    const char* refused;  // the file named by the error: "first" before any rename
    const char* first_after;
  } cases[] = {
      {"a link, linked aside", true, false, "first", "secret"},
      {"a link, copied aside", true, true, "first", "secret"},
      {"another file, copied aside", false, true, "first", "swapped in"},
      {"another file, linked aside", false, false, "second", "swapped in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder("atomic_file_swapped_file");
    const std::string first = folder.file("first"), second = folder.file("second");
    const std::string secret = folder.file("secret");
    write_text(first, "old first");
    write_text(second, "old second");
    write_text(secret, "secret");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const auto swap_first = [&](std::ostream& out) {
      out << "new second";
      fs::remove(first);
      if (c.to_link) {
        fs::create_symlink(secret, first);
      } else {
        write_text(first, "swapped in");
      }
    };
    // The second file's rename fails, where a set gets that far.
    ScriptedMoves script{{2}, c.links_fail, {}};
    EXPECT_EQ(message_of([&] {
                write_files_atomically({{first, [](std::ostream& out) { out << "new first"; }},
                                        {second, swap_first}},
                                       script.moves());
              }),
              "Cannot write file: " + folder.file(c.refused));
    // Both into place, then the first one back; or none.
    EXPECT_EQ(script.renames, std::string(c.refused) == "second" ? 3 : 0);
    EXPECT_EQ(fs::is_symlink(first), c.to_link);
    EXPECT_EQ(file_contents(first), c.first_after);
    EXPECT_EQ(file_contents(second), "old second");
    EXPECT_EQ(folder.entry_count(), 3u);
  }
}

// Each folder of a set is synced once, after the last rename.
TEST(AtomicFile, ASetSyncsEachOfItsFoldersOnce) {
  TemporaryFolder folder("atomic_file_two_folders");
  const std::string one = folder.file("one"), two = folder.file("two");
  fs::create_directories(one);
  fs::create_directories(two);
  const auto write = [](std::ostream& out) { out << "new"; };
  ScriptedMoves script;
  write_files_atomically({{one + "/a", write}, {two + "/b", write}, {one + "/c", write}},
                         script.moves());
  const auto inode_of = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
  };
  std::vector<ino_t> synced;
  for (const auto& [renames_before, status] : script.synced) {
    EXPECT_EQ(renames_before, 3);
    synced.push_back(status.st_ino);
  }
  EXPECT_EQ(synced, (std::vector<ino_t>{inode_of(one), inode_of(two)}));
}

// A file that cannot be put back after a later rename failed stays under its second name, with
// its content, rather than being lost.
TEST(AtomicFile, AFileThatCannotBePutBackIsKeptAside) {
  for (const bool links_fail : {false, true}) {
    SCOPED_TRACE(links_fail ? "a copy aside" : "a link aside");
    TemporaryFolder folder("atomic_file_kept_aside");
    const std::string first = folder.file("first"), second = folder.file("second");
    write_text(first, "old first");
    write_text(second, "old second");
    // The second file's rename fails, then the first file's rename back.
    ScriptedMoves script{{2, 3}, links_fail, {first, second}};
    EXPECT_EQ(message_of([&] {
                write_files_atomically({{first, [](std::ostream& out) { out << "new first"; }},
                                        {second, [](std::ostream& out) { out << "new second"; }}},
                                       script.moves());
              }),
              "Cannot write file: " + second);
    EXPECT_EQ(file_contents(first), "new first");
    EXPECT_EQ(file_contents(second), "old second");
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(fs::path(first).parent_path())) {
      if (entry.path().filename() != "first" && entry.path().filename() != "second") {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(file_contents(aside[0]), "old first");
  }
}

// Another user may fill a shared folder with the names that a save would try (files, dangling
// links, FIFOs): the names are not ones they can guess, so the save still lands. The names keep
// the pattern that a user clears litter by: the file's name, the process id, a number, ".tmp".
TEST(AtomicFile, TemporaryNamesCannotBeSquatted) {
  TemporaryFolder folder("atomic_file_squatted");
  const std::string file = folder.file("w.vqn");
  const std::string pid = std::to_string(::getpid());
  constexpr int kSquatted = 300;
  for (int n = 0; n < kSquatted; ++n) {
    const std::string squatted = file + "." + pid + "." + std::to_string(n) + ".tmp";
    switch (n % 3) {
      case 0: write_text(squatted, "squatter"); break;
      case 1: fs::create_symlink(folder.file("nowhere"), squatted); break;
      default: ASSERT_EQ(::mkfifo(squatted.c_str(), 0644), 0);
    }
  }
  ScriptedMoves script;
  for (int write = 0; write < 2; ++write) {
    write_files_atomically({{file, [](std::ostream& out) { out << "saved"; }}}, script.moves());
  }
  EXPECT_EQ(file_contents(file), "saved");
  EXPECT_EQ(folder.entry_count(), kSquatted + 1u);
  ASSERT_EQ(script.renamed_from.size(), 2u);
  const std::regex pattern("w\\.vqn\\." + pid + "\\.([0-9]+)\\.tmp");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(script.renamed_from[0], first, pattern)) << script.renamed_from[0];
  ASSERT_TRUE(std::regex_match(script.renamed_from[1], second, pattern)) << script.renamed_from[1];
  // Not a count that a squatter could run ahead of.
  EXPECT_GT(std::stoull(first[1]) ^ std::stoull(second[1]), 1u << 16);
}

// The sync of the folders after the renames: every folder of the set is synced even where one
// fails, an interrupted sync is made again, and a failure says that the files are in place (they
// are new) but may not survive a power cut, naming a file in the folder that failed.
TEST(AtomicFile, EveryFolderIsSyncedAndAFailedSyncSaysTheFilesAreInPlace) {
  const struct {
    const char* name;
    std::vector<int> sync_errors;
    std::size_t syncs;
    const char* failing;  // the file named in the error; none when the set succeeds
  } cases[] = {
      {"both sync", {}, 2, nullptr},
      {"interrupted once", {EINTR}, 3, nullptr},
      {"the first folder fails", {EIO}, 2, "one/a"},
      {"the second folder fails", {0, EIO}, 2, "two/b"},
      {"both fail", {EIO, EIO}, 2, "one/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder("atomic_file_failed_sync");
    fs::create_directories(folder.file("one"));
    fs::create_directories(folder.file("two"));
    const std::string a = folder.file("one/a"), b = folder.file("two/b");
    write_text(a, "old");
    write_text(b, "old");
    ScriptedMoves script;
    script.sync_errors = c.sync_errors;
    const auto write = [](std::ostream& out) { out << "new"; };
    EXPECT_EQ(message_of([&] { write_files_atomically({{a, write}, {b, write}}, script.moves()); }),
              c.failing == nullptr ? "no exception"
                                   : "Cannot sync the folder of a file written: it is in place "
                                     "but may not survive a power cut: " + folder.file(c.failing));
    EXPECT_EQ(script.synced.size(), c.syncs);
    EXPECT_EQ(file_contents(a), "new");
    EXPECT_EQ(file_contents(b), "new");
    EXPECT_EQ(entries_in(folder.file("one")) + entries_in(folder.file("two")), 2);
  }
}

// Where a file cannot be linked aside and its copy cannot be created (no descriptor left), the set
// is refused as for any file that cannot be kept aside, before anything is renamed.
TEST(AtomicFile, ACopyAsideThatCannotBeCreatedRefusesTheSetAsItCannotBeKept) {
  TemporaryFolder folder("atomic_file_no_copy");
  const std::string first = folder.file("first"), second = folder.file("second");
  write_text(first, "old first");
  write_text(second, "old second");
  struct rlimit limits {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  const rlim_t usual = limits.rlim_cur;
  ScriptedMoves script;
  FileMoves moves = script.moves();
  moves.link = [&](int, const char*, const char*) {
    // One descriptor left: enough to open the file to copy, none for the copy.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    limits.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
    errno = EPERM;
    return -1;
  };
  const std::string message = message_of([&] {
    write_files_atomically({{first, [](std::ostream& out) { out << "new first"; }},
                            {second, [](std::ostream& out) { out << "new second"; }}},
                           moves);
  });
  limits.rlim_cur = usual;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
  EXPECT_EQ(message, "Cannot write file: " + first);
  EXPECT_EQ(script.renames, 0);
  EXPECT_EQ(file_contents(first), "old first");
  EXPECT_EQ(file_contents(second), "old second");
  EXPECT_EQ(folder.entry_count(), 2u);
}

// A write lease that this process holds on a file, as a file server holds one, while the scope
// lasts. The kernel tells the holder of a break with SIGIO, whose default action would end the
// process, so it is ignored meanwhile. A lease needs its holder to own the file, and no other
// descriptor of the file to be open.
class HeldLease {
 public:
  explicit HeldLease(const std::string& path)
      : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
        previous_(std::signal(SIGIO, SIG_IGN)),
        held_(file_.is_open() && ::fcntl(file_.get(), F_SETLEASE, F_WRLCK) == 0) {}
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;
  ~HeldLease() {
    file_.close();
    std::signal(SIGIO, previous_);
  }

  bool held() const { return held_; }
  void let_go() const { ::fcntl(file_.get(), F_SETLEASE, F_UNLCK); }

 private:
  FileDescriptor file_;
  void (*const previous_)(int);
  const bool held_;
};

// The reader and the writer (which reads the ACL of the file it replaces) wait for a lease on
// the file by tries between which they run the thread's wait check: what it throws ends the
// call, with the file as it was and no temporary file left; once the holder lets go, the call
// goes on.
TEST(AtomicFile, AWaitForALeaseRunsTheWaitCheck) {
  TemporaryFolder folder("atomic_file_lease");
  const std::string file = folder.file("data.bin");
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"read", [&] { velquor::nn::core::files::read_regular_file(file); }},
      {"write", [&] { write_text(file, "new"); }},
  };
  for (const auto& [name, call] : calls) {
    write_text(file, "old");
    int checks = 0;
    {
      const HeldLease lease(file);
      if (!lease.held()) GTEST_SKIP() << "no leases here";
      const WaitCheck check([&] {
        if (++checks == 3) throw std::runtime_error("stopped");
      });
      EXPECT_EQ(message_of(call), "stopped") << name;
    }
    EXPECT_EQ(checks, 3) << name;
    EXPECT_EQ(file_contents(file), "old") << name;
    EXPECT_EQ(folder.entry_count(), 1u) << name;

    checks = 0;
    {
      const HeldLease lease(file);
      ASSERT_TRUE(lease.held());
      const WaitCheck check([&] {
        ++checks;
        lease.let_go();
      });
      EXPECT_EQ(message_of(call), "no exception") << name;
    }
    EXPECT_EQ(checks, 1) << name;
    EXPECT_EQ(file_contents(file), std::string(name) == "write" ? "new" : "old") << name;
    EXPECT_EQ(folder.entry_count(), 1u) << name;
  }
}

}  // namespace
