#include "core/files/names_in_flight.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

namespace velquor::nn::core::files {
namespace {

// The bounds of a normal exit's steps (NOTE [ Names left at exit ], names_in_flight.h), stated
// here alone; the README and the other notes point here.
//
// How long the exit waits for the saves in flight (step 1): long enough for a large model to
// reach the disk, short enough not to hold an exit up noticeably.
constexpr auto kExitWait = std::chrono::seconds(2);
// How long the exit waits for the next step of a set within its renames (a rename, the name it
// keeps) before it takes the set for stalled by its file system (step 2), and for its own removal
// of the names left (step 3).
constexpr auto kStallLimit = std::chrono::milliseconds(250);

// The names in flight of this process, and the exit step that clears them. No lock is held
// across a file-system call: a name is recorded as being made or removed while the call runs.
class Record {
 public:
  Record() {
    std::atexit([] { record().remove_all_at_exit(); });
    ::pthread_atfork([] { record().lock_for_fork(); }, [] { record().unlock_after_fork(); },
                     [] { record().start_afresh_in_child(); });
  }

  static Record& record();

  // The record of the name that `make` made, or 0 (errno set). Recorded first, so that a name
  // made is never one that the record cannot hold; a `make` that throws leaves no record. A name
  // made once the exit refuses renames could never land: it is removed again (ECANCELED).
  std::uint64_t add(int folder, std::string name, const std::function<bool()>& make) {
    std::uint64_t id = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (exiting_) {
        errno = ECANCELED;
        return 0;
      }
      id = next_id_++;
      names_.emplace(id, Name{folder, std::move(name), State::kBeingMade});
    }
    bool made = false;
    try {
      made = make();
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      erase(names_.find(id));
      throw;
    }
    const int error = errno;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto entry = names_.find(id);
    if (made && !removing_) {
      entry->second.state = State::kMade;
      step();
      return id;
    }
    const Name late = std::move(entry->second);
    erase(entry);
    lock.unlock();
    if (!made) {
      errno = error;
      return 0;
    }
    ::unlinkat(late.folder, late.name.c_str(), 0);
    errno = ECANCELED;
    return 0;
  }

  // Forgets the name of `id`, removing it from its folder when `unlink`, unless it went at exit.
  void drop(std::uint64_t id, bool unlink) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    // The exit's removal may be unlinking this very name, through the folder's descriptor that
    // the caller closes next: it is waited for.
    changed_.wait(lock, [&] {
      const auto found = names_.find(id);
      return found == names_.end() || found->second.state != State::kBeingRemoved;
    });
    auto found = names_.find(id);
    if (found == names_.end()) return;
    if (unlink) found = unlink_unlocked(found, lock);
    erase(found);
  }

  // Whether a set may rename; if so, the names are not removed until `end_renames`, unless the
  // set stalls (see NOTE [ Names left at exit ]).
  bool begin_renames() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (removing_) return false;
    ++renaming_;
    return true;
  }

  void end_renames() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    --renaming_;
    step();
  }

 private:
  enum class State {
    kBeingMade,     // by its save, which erases it if it fails
    kMade,
    kLeftAtExit,    // made, to be removed by the exit unless its save drops it first
    kBeingRemoved,  // by whoever set this, who erases it
  };

  struct Name {
    int folder;
    std::string name;
    State state;
  };

  using Names = std::unordered_map<std::uint64_t, Name>;

  // Marks the name at `found` as being removed, unlinks it with `lock` released, and gives it
  // back: nobody else changes or erases a name being removed, and map nodes do not move.
  Names::iterator unlink_unlocked(Names::iterator found, std::unique_lock<std::mutex>& lock) {
    const std::uint64_t id = found->first;
    Name& name = found->second;
    name.state = State::kBeingRemoved;
    lock.unlock();
    ::unlinkat(name.folder, name.name.c_str(), 0);
    lock.lock();
    return names_.find(id);
  }

  void erase(Names::iterator found) noexcept {
    names_.erase(found);
    step();
  }

  // Something moved on: a name made, dropped or removed, or a set done renaming.
  void step() noexcept {
    ++steps_;
    changed_.notify_all();
  }

  void remove_all_at_exit() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    exiting_ = true;
    changed_.wait_for(lock, kExitWait, [this] { return names_.empty(); });
    removing_ = true;
    while (renaming_ > 0) {
      const std::uint64_t seen = steps_;
      if (!changed_.wait_for(lock, kStallLimit, [&] { return steps_ != seen; })) break;
    }
    bool any_left = false;
    for (auto& [id, name] : names_) {
      if (name.state != State::kMade) continue;
      name.state = State::kLeftAtExit;
      any_left = true;
    }
    if (!any_left) return;
    lock.unlock();
    // Its own thread, since a file system may hold an unlink up for ever; the record outlives
    // it (LastingRecord).
    try {
      std::thread([this] { remove_left_at_exit(); }).detach();
    } catch (const std::exception&) {
      remove_left_at_exit();
    }
    lock.lock();
    changed_.wait_for(lock, kStallLimit, [this] { return removed_at_exit_; });
  }

  void remove_left_at_exit() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto left = [this] {
      return std::find_if(names_.begin(), names_.end(), [](const Names::value_type& entry) {
        return entry.second.state == State::kLeftAtExit;
      });
    };
    for (auto found = left(); found != names_.end(); found = left()) {
      erase(unlink_unlocked(found, lock));
    }
    removed_at_exit_ = true;
    step();
  }

  // A fork copies the record in a consistent state, whatever other threads are doing; the
  // child's copy holds no names and no renames of its own, and accepts names even when its
  // parent was exiting. The mutex is held across the fork by this very thread, which the child
  // runs on too: it unlocks it there, as the parent does. The parent's threads waiting on the
  // condition variable do not exist in the child, but its copy still counts them, so that
  // notifying or destroying it could wait for them for ever: the child takes a new one over it,
  // which no thread waits on yet.
  void lock_for_fork() noexcept { mutex_.lock(); }
  void unlock_after_fork() noexcept { mutex_.unlock(); }
  void start_afresh_in_child() noexcept {
    names_.clear();
    renaming_ = 0;
    exiting_ = false;
    removing_ = false;
    removed_at_exit_ = false;
    new (&changed_) std::condition_variable;
    mutex_.unlock();
  }

  std::mutex mutex_;
  // Notified at every step: the exit waits on it for the record to empty, for the sets renaming
  // and for its removal, and `drop` for the exit's removal of its name.
  std::condition_variable changed_;
  Names names_;
  std::uint64_t next_id_ = 1;
  std::uint64_t steps_ = 0;
  int renaming_ = 0;               // sets within their renames
  bool exiting_ = false;           // no new names
  bool removing_ = false;          // no new renames: the names left are being removed
  bool removed_at_exit_ = false;   // by the exit's own thread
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

void set_up_names_in_flight() { Record::record(); }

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
