#pragma once
// HeldOwners: references to owners outside the engine (Python objects) of the memory that engine
// objects point into, kept until the holder gives them all back at once.
//
// The engine never looks inside an owner: it keeps the opaque pointer and hands the whole batch
// to the `Release` function the owners came with. A tape holds the owners of what its recorded
// operations point to (NOTE [ Held owners ] in tape.h); any other engine object that keeps
// pointers into Python-owned tensors embeds one the same way.

#include <cstddef>
#include <memory>
#include <vector>

namespace velquor::nn::autograd {

// NOTE [ Re-entrant release ]
// Giving an owner back may run arbitrary code on the owners' side (a Python finalizer or weakref
// callback), and that code may hold new owners here, release again, or destroy the object that
// embeds this HeldOwners. `release_all` therefore takes the batch out before it calls the
// release, and touches nothing of its own afterwards unless it is still alive.
class HeldOwners {
 public:
  // Gives back `count` owners; it may run arbitrary code (see NOTE [ Re-entrant release ]).
  using Release = void (*)(void* const* owners, std::size_t count);

  HeldOwners();
  HeldOwners(const HeldOwners&) = delete;
  HeldOwners& operator=(const HeldOwners&) = delete;
  ~HeldOwners() { release_all(); }

  // Keeps `owner` until `release_all`. Throws std::bad_alloc, holding nothing, if there is no
  // room. Every owner of one HeldOwners must come with the same `release`.
  void hold(void* owner, Release release);
  // Gives every held owner back in one batch. The storage is kept for the next round unless the
  // release held new owners meanwhile (those stay held).
  void release_all() noexcept;

  std::size_t size() const noexcept { return owners_.size(); }
  // The owners held now, for a caller that must enumerate them (a garbage collector).
  const std::vector<void*>& owners() const noexcept { return owners_; }

 private:
  std::vector<void*> owners_;
  Release release_ = nullptr;
  // Expires with this object, so that a release can tell whether it destroyed its holder.
  std::shared_ptr<const bool> alive_;
};

}  // namespace velquor::nn::autograd
