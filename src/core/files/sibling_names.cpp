#include "core/files/sibling_names.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "core/files/eintr_retry.h"

namespace velquor::nn::core::files {
namespace {

// A number that another process cannot guess: random bits from the kernel. Where it has none to
// give at once (early in the boot, or without the call), the clock's nanoseconds and a count,
// mixed, so that names still differ.
std::uint64_t unguessable_number() noexcept {
  const int saved_errno = errno;
  std::uint64_t bits = 0;
  const ssize_t got =
      retry_on_eintr([&] { return ::getrandom(&bits, sizeof bits, GRND_NONBLOCK); });
  if (got != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<std::uint64_t> count{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bits = static_cast<std::uint64_t>(now.tv_sec) * 1000000007u +
           static_cast<std::uint64_t>(now.tv_nsec) + (count++ << 32);
    // The finaliser of the splitmix64 generator: every input bit reaches every output bit.
    bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9u;
    bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebu;
    bits ^= bits >> 31;
  }
  errno = saved_errno;
  return bits;
}

std::string sibling_name(const WriteDestination& destination) {
  const std::string suffix = "." + std::to_string(::getpid()) + "." +
                             std::to_string(unguessable_number()) + ".tmp";
  const long limit = ::fpathconf(destination.folder.get(), _PC_NAME_MAX);
  const std::size_t longest = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  std::string name = destination.name;
  name.resize(std::min(name.size(), longest - std::min(longest, suffix.size())));
  return name + suffix;
}

}  // namespace

NameInFlight claim_sibling(const WriteDestination& destination,
                           const std::function<bool(const std::string& name)>& make) {
  // A name is taken only by chance, so a few tries are plenty.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = sibling_name(destination);
    NameInFlight claimed =
        NameInFlight::make(destination.folder.get(), name, [&] { return make(name); });
    if (!claimed.empty()) return claimed;
    if (errno != EEXIST) break;
  }
  return NameInFlight();
}

}  // namespace velquor::nn::core::files
