#pragma once
// The names that the atomic writer makes beside a destination (temporary files, files kept aside
// for a rollback), recorded for the whole process from just before each is made until it is
// renamed into place, kept, or removed.
//
// NOTE [ Names left at exit ]
// A thread that the process's exit does not wait for (a Python daemon thread) can be inside a
// save when the process exits, and its temporary file would stay behind. So a normal exit
// (exit(3), which runs after the interpreter has finalized, while such threads may still be
// writing) clears the record in three steps, each within a bound; the bounds, kExitWait and
// kStallLimit, are stated once, in names_in_flight.cpp.
//
// 1. It refuses new names and waits up to kExitWait for the saves in flight to be done with
//    theirs.
// 2. It refuses new renames and waits for the sets within their renames as long as they move on.
//    The renames of a set (and their rollback) run within a RenameWindow, and each of its steps
//    (a rename, then the name it keeps) must come within kStallLimit, so that a set is never cut
//    between two renames by the removal that follows unless a file system stalls it.
// 3. It removes the names made, on a thread of its own, since a file system may hold an unlink
//    up for ever, and waits up to kStallLimit for that thread.
//
// A name still being made or removed is its save's to finish: a save whose name is made only
// once renames are refused (it could not land) removes it again and fails with ECANCELED, and a
// save that lets go of a name that the exit is removing waits for that removal, which uses the
// folder's descriptor that the save closes next. So a save lands whole before the process ends,
// or leaves nothing; one that a file system holds within a call past these bounds is left as a
// kill leaves it, and the exit does not wait for it.
//
// No lock is held across a file-system call (making or removing a name), so a file system that
// stalls one folder holds up neither saves elsewhere, nor a fork, nor the exit beyond its bounds.
//
// A child made by fork starts with an empty record that accepts names, whatever its parent was
// doing: its parent's names are not its own to wait for or remove. A process that ends without
// exit(3) (killed, or by _exit) can leave names behind.
//
// For the atomic writer; callers use atomic_file.h.

#include <cstdint>
#include <functional>
#include <string>

namespace velquor::nn::core::files {

// A recorded name in the folder open at `folder`, whose descriptor must outlive it: removed when
// its holder goes, unless kept (or already removed at exit; a holder that goes while the exit
// removes its name waits for that removal, which uses the descriptor).
class NameInFlight {
 public:
  NameInFlight() = default;
  // Calls `make`, which tells whether it made `name` in `folder` (errno set when it did not), and
  // records the name when it did; no lock is held while `make` runs, and an exception from it
  // propagates, nothing recorded. Empty when `make` failed, or with errno ECANCELED once the
  // process has begun to exit: `make` not called, or the name it made removed again when the
  // exit already refuses renames (see NOTE [ Names left at exit ]).
  static NameInFlight make(int folder, std::string name, const std::function<bool()>& make);

  NameInFlight(NameInFlight&& other) noexcept;
  NameInFlight& operator=(NameInFlight&& other) noexcept;
  NameInFlight(const NameInFlight&) = delete;
  NameInFlight& operator=(const NameInFlight&) = delete;
  ~NameInFlight() { remove(); }

  bool empty() const noexcept { return record_ == 0; }
  const std::string& name() const noexcept { return name_; }
  // Stops removing the name, now renamed away or holding what must stay, and gives it.
  std::string keep() noexcept;

 private:
  NameInFlight(int folder, std::string name, std::uint64_t record) noexcept;
  void remove() noexcept;

  int folder_ = -1;
  std::string name_;
  std::uint64_t record_ = 0;  // 0 for none
};

// Makes the record now, ahead of the threads that save and fork. Its making installs the exit and
// fork handlers, and a fork meanwhile holds new fork handlers off: the child would get a record
// half made, which its exit would wait for for ever. The binding layer calls it at import;
// without it the record is made by the first save.
void set_up_names_in_flight();

// Held around the renames of a set and their rollback, each rename followed by the keeping or
// removal of a name, which the exit takes for the set's steps (see NOTE [ Names left at exit ]).
class RenameWindow {
 public:
  RenameWindow();
  RenameWindow(const RenameWindow&) = delete;
  RenameWindow& operator=(const RenameWindow&) = delete;
  ~RenameWindow();
  // False once the exit refuses renames, before it removes the names in flight: the set must
  // not rename.
  bool open() const noexcept { return open_; }

 private:
  const bool open_;
};

}  // namespace velquor::nn::core::files
