#include "core/files/names_in_flight.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace velquor::nn::core::files {
namespace {

// How long a normal exit waits for the saves in flight: long enough for a large model to reach
// the disk, short enough not to hold an exit up noticeably.
constexpr auto kExitWait = std::chrono::seconds(2);

// The names in flight of this process, and the exit step that clears them.
class Record {
 public:
  Record() {
    std::atexit([] { record().remove_all_at_exit(); });
    ::pthread_atfork([] { record().lock_for_fork(); }, [] { record().unlock_after_fork(); },
                     [] { record().start_afresh_in_child(); });
  }

  static Record& record();

  // The record of the name that `make` made, or 0 (errno set). Recorded first, so that a name
  // made is never one that the record cannot hold.
  std::uint64_t add(int folder, std::string name, const std::function<bool()>& make) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (exiting_) {
      errno = ECANCELED;
      return 0;
    }
    const std::uint64_t id = next_id_++;
    const auto entry = names_.emplace(id, Name{folder, std::move(name)}).first;
    if (make()) return id;
    const int error = errno;
    names_.erase(entry);
    errno = error;
    return 0;
  }

  // Forgets the name of `id`, removing it from its folder when `unlink`, unless it went at exit.
  void drop(std::uint64_t id, bool unlink) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = names_.find(id);
    if (found == names_.end()) return;
    if (unlink) ::unlinkat(found->second.folder, found->second.name.c_str(), 0);
    names_.erase(found);
    if (names_.empty()) changed_.notify_all();
  }

  // Whether a set may rename; if so, the names are not removed until `end_renames`.
  bool begin_renames() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (removing_) return false;
    ++renaming_;
    return true;
  }

  void end_renames() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--renaming_ == 0) changed_.notify_all();
  }

 private:
  struct Name {
    int folder;
    std::string name;
  };

  void remove_all_at_exit() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    exiting_ = true;
    changed_.wait_for(lock, kExitWait, [this] { return names_.empty(); });
    removing_ = true;
    changed_.wait(lock, [this] { return renaming_ == 0; });
    for (const auto& [id, name] : names_) ::unlinkat(name.folder, name.name.c_str(), 0);
    names_.clear();
  }

  // A fork copies the record in a consistent state, whatever other threads are doing; the
  // child's copy holds no names and no renames of its own.
  void lock_for_fork() noexcept { mutex_.lock(); }
  void unlock_after_fork() noexcept { mutex_.unlock(); }
  void start_afresh_in_child() noexcept {
    names_.clear();
    renaming_ = 0;
    mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // when the last name goes or the last set has renamed
  std::unordered_map<std::uint64_t, Name> names_;
  std::uint64_t next_id_ = 1;
  int renaming_ = 0;        // sets within their renames
  bool exiting_ = false;    // no new names
  bool removing_ = false;   // no new renames: the names left are being removed
};

// Never destroyed: threads may still be saving while the process runs its destructors.
union LastingRecord {
  Record record;
  LastingRecord() : record() {}
  ~LastingRecord() {}
};

Record& Record::record() {
  static LastingRecord lasting;
  return lasting.record;
}

}  // namespace

NameInFlight NameInFlight::make(int folder, std::string name, const std::function<bool()>& make) {
  const std::uint64_t id = Record::record().add(folder, name, make);
  if (id == 0) return NameInFlight();
  return NameInFlight(folder, std::move(name), id);
}

NameInFlight::NameInFlight(int folder, std::string name, std::uint64_t record) noexcept
    : folder_(folder), name_(std::move(name)), record_(record) {}

NameInFlight::NameInFlight(NameInFlight&& other) noexcept
    : folder_(other.folder_),
      name_(std::move(other.name_)),
      record_(std::exchange(other.record_, 0)) {}

NameInFlight& NameInFlight::operator=(NameInFlight&& other) noexcept {
  remove();
  folder_ = other.folder_;
  name_ = std::move(other.name_);
  record_ = std::exchange(other.record_, 0);
  return *this;
}

std::string NameInFlight::keep() noexcept {
  if (record_ != 0) Record::record().drop(std::exchange(record_, 0), /*unlink=*/false);
  return std::move(name_);
}

void NameInFlight::remove() noexcept {
  if (record_ != 0) Record::record().drop(std::exchange(record_, 0), /*unlink=*/true);
}

RenameWindow::RenameWindow() : open_(Record::record().begin_renames()) {}

RenameWindow::~RenameWindow() {
  if (open_) Record::record().end_renames();
}

}  // namespace velquor::nn::core::files
