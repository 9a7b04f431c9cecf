/*
 * Both checks go through one helper that returns the value when the condition given held, and
 * otherwise throws std::invalid_argument with a message built from the owner, setting, rule and
 * value.
 */
#include "core/checked_setting.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace velquor::nn::core {
namespace {

float require_setting(bool accepted, float value, const char* owner, const char* setting,
                      const char* rule) {
  if (!accepted) {
    std::ostringstream message;
    message << owner << ' ' << setting << " must be " << rule << ", got " << value;
    throw std::invalid_argument(message.str());
  }
  return value;
}

}  // namespace

float finite_setting(float value, const char* owner, const char* setting) {
  return require_setting(std::isfinite(value), value, owner, setting, "finite");
}

// NaN fails every comparison, and isfinite also rejects it; -0.0 compares equal to 0.0f and so
// passes.
float non_negative_setting(float value, const char* owner, const char* setting) {
  return require_setting(std::isfinite(value) && value >= 0.0f, value, owner, setting,
                         "finite and not negative");
}

}  // namespace velquor::nn::core
