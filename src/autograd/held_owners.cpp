/*
 * Holds opaque owner pointers in a vector and gives them back in one batch through the stored
 * release function.
 */
#include "autograd/held_owners.h"

#include <utility>

namespace velquor::nn::autograd {

HeldOwners::HeldOwners() : alive_(std::make_shared<const bool>(true)) {}

void HeldOwners::hold(void* owner, Release release) {
  owners_.push_back(owner);
  release_ = release;
}

void HeldOwners::release_all() noexcept {
  if (owners_.empty()) return;
  std::vector<void*> releasing = std::move(owners_);
  owners_.clear();
  const Release release = release_;
  // This weak copy outlives `this`, so after the release it tells whether the holder was
  // destroyed.
  const std::weak_ptr<const bool> alive = alive_;
  release(releasing.data(), releasing.size());
  // See NOTE [ Re-entrant release ]: `this` may be gone now.
  if (alive.expired()) return;
  if (owners_.empty()) {
    releasing.clear();
    owners_ = std::move(releasing);
  }
}

}  // namespace velquor::nn::autograd
