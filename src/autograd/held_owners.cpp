#include "autograd/held_owners.h"

#include <utility>

namespace velquor::nn::autograd {

void HeldOwners::hold(void* owner, Release release) {
  owners_.push_back(owner);
  release_ = release;
}

void HeldOwners::release_all() noexcept {
  if (owners_.empty()) return;
  std::vector<void*> releasing = std::move(owners_);
  owners_.clear();
  release_(releasing.data(), releasing.size());
  if (owners_.empty()) {
    releasing.clear();
    owners_ = std::move(releasing);
  }
}

}  // namespace velquor::nn::autograd
