#include "core/atomic_file.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using velquor::nn::core::write_file_atomically;
using velquor::nn::core::write_files_atomically;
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

// Another user's link in a sticky folder that anyone may write to is not followed, as the kernel
// would not follow it either: it could redirect the write to any file.
TEST(AtomicFile, AnotherUsersLinkInASharedStickyFolderIsNotFollowed) {
  TemporaryFolder folder("atomic_file_shared_folder");
  const std::string shared = folder.file("shared"), target = folder.file("target");
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  write_text(target, "kept");
  const std::string theirs = shared + "/theirs", mine = shared + "/mine";
  fs::create_symlink(target, theirs);
  fs::create_symlink(target, mine);
  if (::lchown(theirs.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "cannot give a link away";
  EXPECT_EQ(message_of([&] { write_text(theirs, "redirected"); }),
            "Cannot open file for writing: " + theirs);
  EXPECT_EQ(file_contents(target), "kept");
  write_text(mine, "mine");
  EXPECT_EQ(file_contents(target), "mine");
}

TEST(AtomicFile, KeepsThePermissionBitsOfTheFileItReplaces) {
  TemporaryFolder folder("atomic_file_permissions");
  const std::string file = folder.file("data.bin");
  for (const mode_t bits : {0600, 0640, 0444, 0751}) {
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

}  // namespace
