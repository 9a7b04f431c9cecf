#include "core/exclusive_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using velquor::nn::core::ExclusiveRun;

constexpr const char* kRefusal = "already running";

// Whether a Hold of `run` is refused now: "refused", "held", or another failure's text.
std::string try_hold(ExclusiveRun& run) {
  try {
    const ExclusiveRun::Hold hold(run, kRefusal);
    return "held";
  } catch (const std::runtime_error& error) {
    return error.what() == std::string(kRefusal) ? "refused" : error.what();
  }
}

// The exit status of a forked child that runs `body` and exits with what it returns.
int in_forked_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ExclusiveRun, RefusesASecondHoldUntilTheFirstEnds) {
  ExclusiveRun run, other;
  {
    const ExclusiveRun::Hold hold(run, kRefusal);
    EXPECT_EQ(try_hold(run), "refused");
    EXPECT_EQ(try_hold(other), "held");  // one claim per object, nested on one thread
    EXPECT_EQ(std::async(std::launch::async, [&run] { return try_hold(run); }).get(), "refused");
    EXPECT_EQ(try_hold(run), "refused");  // a refused Hold leaves the claim to its holder
  }
  EXPECT_EQ(try_hold(run), "held");
}

// A child runs only the forking thread: a call of another thread never ends there, so its claim
// is free in the child, while the forking thread's own calls go on and keep theirs.
TEST(ExclusiveRun, AForkedChildKeepsOnlyTheForkingThreadsClaims) {
  ExclusiveRun theirs, mine;
  std::promise<void> held, done;
  std::thread other([&] {
    const ExclusiveRun::Hold hold(theirs, kRefusal);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  {
    const ExclusiveRun::Hold hold(mine, kRefusal);
    const int status = in_forked_child([&] {
      const bool other_threads_claim_free = try_hold(theirs) == "held";
      const bool own_claim_kept = try_hold(mine) == "refused";
      // Nested: a child of the child sees the same, through two generations.
      const int grandchild = in_forked_child([&] {
        return try_hold(theirs) == "held" && try_hold(mine) == "refused" ? 0 : 1;
      });
      return other_threads_claim_free && own_claim_kept && grandchild == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(try_hold(theirs), "refused");  // the parent's claims are untouched
  }
  // Once the forking thread's hold ends in the child, its claim is free there too.
  EXPECT_EQ(in_forked_child([&] {
              const bool freed = [&] {
                const ExclusiveRun::Hold hold(mine, kRefusal);
                return in_forked_child([&] { return try_hold(mine) == "refused" ? 0 : 1; }) == 0;
              }();
              return freed && try_hold(mine) == "held" && try_hold(theirs) == "held" ? 0 : 1;
            }),
            0);
  done.set_value();
  other.join();
}

}  // namespace
