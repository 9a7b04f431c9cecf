#include "core/files/names_in_flight.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/atomic_file_moves.h"
#include "core/files/file_descriptor.h"
#include "test_support.h"

namespace {

// An unlink that a test holds up, as a file system that stalls it would: the first unlinkat of
// `name` reports its start through the pipe end `report` and then waits `pause` before it is
// made (for ever where `pause` is negative). The name is read at the start, as the kernel reads
// it; the folder's descriptor is used after the wait, by its number.
struct HeldUnlink {
  std::string name;
  int report;
  std::chrono::milliseconds pause;
};

std::atomic<const HeldUnlink*> held_unlink{nullptr};

}  // namespace

// Stands in for the C library's unlinkat in the whole test program, whose engine is linked in
// statically: the record's unlinks come here. It makes the call itself, unless `held_unlink`
// holds it up first.
extern "C" int unlinkat(int folder, const char* name, int flags) noexcept {
  const HeldUnlink* held = held_unlink.load();
  if (held != nullptr && held->name == name && held_unlink.compare_exchange_strong(held, nullptr)) {
    const std::string read(name);
    const int started = 1;
    if (::write(held->report, &started, sizeof started) != static_cast<ssize_t>(sizeof started)) {
      _exit(1);
    }
    if (held->pause.count() < 0) {
      for (;;) ::pause();
    }
    std::this_thread::sleep_for(held->pause);
    return static_cast<int>(::syscall(SYS_unlinkat, folder, read.c_str(), flags));
  }
  return static_cast<int>(::syscall(SYS_unlinkat, folder, name, flags));
}

namespace {

using velquor::nn::core::files::FileDescriptor;
using velquor::nn::core::files::FileMoves;
using velquor::nn::core::files::FileWrite;
using velquor::nn::core::files::NameInFlight;
using velquor::nn::core::files::RenameWindow;
using velquor::nn::core::files::write_files_atomically;
using velquor::nn::test::file_contents;
using velquor::nn::test::TemporaryFolder;

constexpr auto kNoHang = std::chrono::seconds(10);  // far beyond any wait of the record

FileDescriptor open_folder(const TemporaryFolder& folder) {
  return FileDescriptor(::open(folder.file("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A `make` that creates an empty file, as a save's temporary file is created.
std::function<bool()> creating(int folder, const std::string& name) {
  return [folder, name] {
    const FileDescriptor file(::openat(folder, name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return file.is_open();
  };
}

// Whether `creating` made `name` and the record took it, tried in a child process: 0, or errno.
int errno_of_a_name_made(int folder, const std::string& name) {
  const NameInFlight made = NameInFlight::make(folder, name, creating(folder, name));
  return made.empty() ? errno : 0;
}

// The exit status of the child `pid`, or -1 when it has not ended within kNoHang (it is killed).
int exit_status_of(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kNoHang;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipe through which a process made by fork reports one number (an errno) to the test.
class Report {
 public:
  Report() {
    int ends[2] = {-1, -1};
    if (::pipe(ends) == 0) {
      reading_.reset(ends[0]);
      writing_.reset(ends[1]);
    }
  }

  int writing() const noexcept { return writing_.get(); }

  // In the child; one that cannot send ends with status 1.
  static void send(int writing, int value) noexcept {
    if (::write(writing, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) _exit(1);
  }

  // In the test, once the children are made: the number sent, or -1 when none comes within
  // kNoHang or every child went without sending one.
  int received() {
    writing_.reset(-1);
    pollfd ready{reading_.get(), POLLIN, 0};
    int value = -1;
    if (::poll(&ready, 1, static_cast<int>(kNoHang / std::chrono::milliseconds(1))) != 1 ||
        ::read(reading_.get(), &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
      return -1;
    }
    return value;
  }

 private:
  FileDescriptor reading_, writing_;
};

// A `make` that another thread runs and that waits, as one held by a stalled file system does,
// until released; it then fails.
class HeldMake {
 public:
  HeldMake(int folder, const std::string& name)
      : thread_([this, folder, name] {
          NameInFlight::make(folder, name, [this] {
            inside_.set_value();
            released_.get_future().wait();
            errno = EIO;
            return false;
          });
        }) {
    inside_.get_future().wait();
  }
  HeldMake(const HeldMake&) = delete;
  HeldMake& operator=(const HeldMake&) = delete;
  ~HeldMake() {
    released_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> inside_, released_;
  std::thread thread_;  // last: it uses the promises
};

TEST(NamesInFlight, AMakeHeldUpHoldsUpNoOtherMakeNorDropNorFork) {
  TemporaryFolder folder("names_in_flight_held_make");
  const FileDescriptor dir = open_folder(folder);
  std::future<std::vector<std::string>> others;
  bool finished = false;
  {
    const HeldMake held(dir.get(), "held");
    others = std::async(std::launch::async, [&] {
      std::vector<std::string> outcome;
      {
        const NameInFlight made = NameInFlight::make(dir.get(), "made", creating(dir.get(), "made"));
        outcome.push_back(made.empty() ? "not made" : "made");
      }
      outcome.push_back(std::filesystem::exists(folder.file("made")) ? "left" : "removed");
      const pid_t child = ::fork();
      if (child == 0) _exit(errno_of_a_name_made(dir.get(), "child") == 0 ? 0 : 1);
      outcome.push_back(exit_status_of(child) == 0 ? "child made a name" : "child failed or hung");
      return outcome;
    });
    finished = others.wait_for(kNoHang) == std::future_status::ready;
  }
  EXPECT_TRUE(finished) << "held up by another thread's make";
  EXPECT_EQ(others.get(), (std::vector<std::string>{"made", "removed", "child made a name"}));
  EXPECT_EQ(folder.entry_count(), 0u);
}

// The exit step runs in a child process, which ends with exit(3) as a program does.
TEST(NamesInFlight, AMakeThatThrowsLeavesNoNameForTheExitToRemove) {
  TemporaryFolder folder("names_in_flight_throwing_make");
  const FileDescriptor dir = open_folder(folder);
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      NameInFlight::make(dir.get(), "thrown", []() -> bool { throw std::runtime_error("make"); });
      _exit(1);
    } catch (const std::runtime_error&) {
    }
    // Another's file under the name never made: the exit must leave it alone.
    if (!creating(dir.get(), "thrown")()) _exit(2);
    std::exit(0);
  }
  EXPECT_EQ(exit_status_of(child), 0);
  EXPECT_TRUE(std::filesystem::exists(folder.file("thrown")));
}

// A process whose main thread runs exit(3) while one thread's make is held up (so that the exit
// step waits on the record) and another thread forks as soon as the record refuses names: the
// grandchild must have a record of its own that accepts them. It reports errno_of_a_name_made
// through a pipe; an alarm ends it should it hang.
TEST(NamesInFlight, AChildForkedWhileItsParentIsInTheExitStepMakesNames) {
  TemporaryFolder folder("names_in_flight_fork_at_exit");
  const FileDescriptor dir = open_folder(folder);
  Report report;
  const pid_t child = ::fork();
  if (child == 0) {
    std::promise<void> inside;
    std::thread([&inside, folder = dir.get()] {
      NameInFlight::make(folder, "unfinished", [&inside]() -> bool {
        inside.set_value();
        for (;;) ::pause();
      });
    }).detach();
    inside.get_future().wait();
    std::thread([folder = dir.get(), writing = report.writing()] {
      for (;;) {
        NameInFlight probe = NameInFlight::make(folder, "probe", [] { return true; });
        if (probe.empty()) break;
        probe.keep();  // never made: nothing to remove
      }
      if (errno == ECANCELED && ::fork() == 0) {
        ::alarm(20);
        Report::send(writing, errno_of_a_name_made(folder, "grandchild"));
        _exit(0);
      }
    }).detach();
    std::exit(0);
  }
  const int made = report.received();
  EXPECT_EQ(exit_status_of(child), 0);
  EXPECT_EQ(made, 0) << (made < 0 ? "no grandchild, or it hung" : std::strerror(made));
  EXPECT_FALSE(std::filesystem::exists(folder.file("grandchild")));
}

// A set of files, each holding "old", that a child process writes with renames through `rename`
// while its main thread runs exit(3) as soon as the first rename begins. `beside`, when given,
// runs in another thread of the child before the set begins. Gives the child's exit status and
// how long the child took.
struct ExitDuringRenames {
  int status;
  std::chrono::duration<double> took;
};

ExitDuringRenames exit_during_renames(const TemporaryFolder& folder, int count,
                                      const std::function<int(int, const char*, const char*)>& rename,
                                      const std::function<void()>& beside = {}) {
  std::vector<FileWrite> files;
  for (int i = 0; i < count; ++i) {
    files.push_back({folder.file("f" + std::to_string(i)), [](std::ostream& out) { out << "new"; }});
    std::ofstream(files.back().path) << "old";
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    if (beside) std::thread(beside).detach();
    std::promise<void> renaming;
    bool first = true;
    const FileMoves moves{[&](int at, const char* from, const char* to) {
                            if (std::exchange(first, false)) renaming.set_value();
                            return rename(at, from, to);
                          },
                          [](int at, const char* existing, const char* new_name) {
                            return ::linkat(at, existing, at, new_name, 0);
                          },
                          ::fsync};
    std::thread([&] {
      try {
        write_files_atomically(files, moves);
      } catch (const std::runtime_error&) {
      }
    }).detach();
    renaming.get_future().wait();
    std::exit(0);
  }
  const int status = exit_status_of(child);
  return {status, std::chrono::steady_clock::now() - start};
}

std::vector<std::string> contents_of_set(const TemporaryFolder& folder, int count) {
  std::vector<std::string> contents;
  for (int i = 0; i < count; ++i) contents.push_back(file_contents(folder.file("f" + std::to_string(i))));
  return contents;
}

// Longer than the exit's wait for the record to empty (kExitWait, names_in_flight.cpp): the rest
// is renamed while the exit already refuses new renames, as long as each rename comes in time.
TEST(NamesInFlight, TheExitLetsASetWhoseRenamesMoveOnFinish) {
  TemporaryFolder folder("names_in_flight_slow_set");
  constexpr int kCount = 60;
  const ExitDuringRenames ended =
      exit_during_renames(folder, kCount, [](int at, const char* from, const char* to) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ::renameat(at, from, at, to);
      });
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(contents_of_set(folder, kCount), std::vector<std::string>(kCount, "new"));
  EXPECT_EQ(folder.entry_count(), static_cast<std::size_t>(kCount));
}

// A set whose rename never returns holds the exit up no longer than its bounds; its names, made
// and not renamed, are removed. Beside it, a name whose `make` returns only once renames are
// refused is removed by its own save, which fails with ECANCELED (reported through a pipe).
TEST(NamesInFlight, TheExitLeavesAStalledSetAndAsksALateNameToGo) {
  TemporaryFolder folder("names_in_flight_stalled_set");
  const FileDescriptor dir = open_folder(folder);
  Report report;
  constexpr int kCount = 3;
  const ExitDuringRenames ended = exit_during_renames(
      folder, kCount, [](int, const char*, const char*) -> int { for (;;) ::pause(); },
      [at = dir.get(), writing = report.writing()] {
        const NameInFlight late = NameInFlight::make(at, "late", [at] {
          while (RenameWindow().open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return creating(at, "late")();
        });
        Report::send(writing, late.empty() ? errno : 0);
      });
  const int made = report.received();
  EXPECT_EQ(ended.status, 0);
  EXPECT_LT(ended.took, std::chrono::seconds(6));
  EXPECT_EQ(contents_of_set(folder, kCount), std::vector<std::string>(kCount, "old"));
  EXPECT_EQ(folder.entry_count(), static_cast<std::size_t>(kCount)) << "names left, or none removed";
  EXPECT_EQ(made, ECANCELED) << (made < 0 ? "nothing reported" : std::strerror(made));
}

// The exit status of a child process in which a thread makes `name` and holds it until the exit
// removes it, while the main thread runs exit(3): the exit waits for the record to empty
// (kExitWait) and then removes the name on its own thread, whose unlinkat of it is held up for
// `pause` (HeldUnlink). `let_go`, when given, runs in the name's thread once that unlink has
// begun, given the name to let go of. -1 when the child has not ended within kNoHang.
int exit_removing_a_held_name(int folder, const std::string& name,
                              std::chrono::milliseconds pause,
                              const std::function<void(NameInFlight&)>& let_go = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) _exit(2);
    // exit(3) destroys no local of the frame that calls it: the exit's thread may read this.
    const HeldUnlink held{name, ends[1], pause};
    std::promise<void> made;
    std::thread([&made, folder, name, &let_go, started = ends[0]] {
      NameInFlight held_name = NameInFlight::make(folder, name, creating(folder, name));
      if (held_name.empty()) _exit(3);
      made.set_value();
      int begun = 0;
      if (::read(started, &begun, sizeof begun) != static_cast<ssize_t>(sizeof begun)) _exit(4);
      if (let_go) let_go(held_name);
      for (;;) ::pause();
    }).detach();
    made.get_future().wait();
    held_unlink.store(&held);
    std::exit(0);
  }
  return exit_status_of(child);
}

// A save that lets go of its name while the exit's own thread is about to unlink it waits for
// that unlink, which uses the folder's descriptor: only then does it close it. Here it puts
// another folder, holding a file of that name, at that descriptor's number as soon as it may, as
// a descriptor opened next by any thread would take it; that file must stay, and the child must
// end normally.
TEST(NamesInFlight, ASaveLettingGoOfANameTheExitRemovesWaitsForThatRemoval) {
  TemporaryFolder folder("names_in_flight_removed_at_exit");
  TemporaryFolder other("names_in_flight_other_folder");
  std::ofstream(other.file("name")) << "another file";
  const int at = ::open(folder.file("").c_str(), O_RDONLY | O_DIRECTORY);
  const int elsewhere = ::open(other.file("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  ASSERT_GE(elsewhere, 0);
  const int status = exit_removing_a_held_name(
      at, "name", std::chrono::milliseconds(100), [at, elsewhere](NameInFlight& name) {
        name = NameInFlight();  // removed: once the exit's unlink is done
        ::dup2(elsewhere, at);
      });
  ::close(at);
  ::close(elsewhere);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(folder.file("name")));
  EXPECT_EQ(file_contents(other.file("name")), "another file") << "unlinked in another folder";
}

// The exit removes the names left on a thread of its own and waits for it no longer than its
// bound (kStallLimit): an unlink that its file system never lets return does not keep the
// process from ending, and its name stays, as a kill would leave it.
TEST(NamesInFlight, AnUnlinkAtExitThatNeverReturnsDoesNotKeepTheProcessFromEnding) {
  TemporaryFolder folder("names_in_flight_stalled_unlink");
  const FileDescriptor dir = open_folder(folder);
  EXPECT_EQ(exit_removing_a_held_name(dir.get(), "stalled", std::chrono::milliseconds(-1)), 0)
      << "the exit waited for the stalled unlink";
  EXPECT_TRUE(std::filesystem::exists(folder.file("stalled")));
}

}  // namespace
