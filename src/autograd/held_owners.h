#pragma once
// HeldOwners: references to owners outside the engine (Python objects) of the memory that engine
// objects point into, kept until the holder gives them all back at once.
//
// The engine never looks inside an owner: it keeps the opaque pointer and hands the whole batch
// to the `Release` function the owners came with. A tape holds the owners of what its recorded
// operations point to (NOTE [ Held owners ] in tape.h); any other engine object that keeps
// pointers into Python-owned tensors can embed one the same way.

#include <cstddef>
#include <vector>

namespace velquor::nn::autograd {

class HeldOwners {
 public:
  // Gives back `count` owners; it may run arbitrary code of the owners' side, including code
  // that holds new owners in the same HeldOwners.
  using Release = void (*)(void* const* owners, std::size_t count);

  HeldOwners() = default;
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

 private:
  std::vector<void*> owners_;
  Release release_ = nullptr;
};

}  // namespace velquor::nn::autograd
