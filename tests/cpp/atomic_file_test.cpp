#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace {

using velquor::nn::core::write_file_atomically;
using velquor::nn::test::file_contents;
using velquor::nn::test::TemporaryFolder;

TEST(AtomicFile, ReplacesTheFileWhole) {
  TemporaryFolder folder("atomic_file_replaces");
  const std::string file = folder.file("data.bin");
  write_file_atomically(file, [](std::ostream& out) { out << "first"; });
  write_file_atomically(file, [](std::ostream& out) { out << "second, longer"; });
  EXPECT_EQ(file_contents(file), "second, longer");
  EXPECT_EQ(folder.entry_count(), 1u);
}

// A failed write, whether the stream fails or the writer throws, leaves the old file and no
// temporary file.
TEST(AtomicFile, FailedWritesLeaveTheOldFile) {
  TemporaryFolder folder("atomic_file_failures");
  const std::string file = folder.file("data.bin");
  write_file_atomically(file, [](std::ostream& out) { out << "good"; });

  try {
    write_file_atomically(file, [](std::ostream& out) {
      out << "half";
      out.setstate(std::ios::badbit);
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot write file: " + file);
  }
  EXPECT_THROW(write_file_atomically(file,
                                     [](std::ostream& out) {
                                       out << "half";
                                       throw std::logic_error("writer failed");
                                     }),
               std::logic_error);
  EXPECT_EQ(file_contents(file), "good");
  EXPECT_EQ(folder.entry_count(), 1u);
}

}  // namespace
