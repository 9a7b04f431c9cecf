#pragma once
// The checks of the float settings that only scale the arithmetic: learning rates, decay factors,
// penalty strengths, slopes and the batch-normalization constants. A NaN or an infinity there
// can only turn the values it touches into NaN or infinity, and a negative learning rate climbs
// the loss, so they are refused where the setting is given, before anything is changed.

namespace velquor::nn::core {

// `value`, once it is finite. Throws std::invalid_argument
// "<owner> <setting> must be finite, got <value>" otherwise.
float finite_setting(float value, const char* owner, const char* setting);

// `value`, once it is finite and not below zero (-0.0 passes). Throws std::invalid_argument
// "<owner> <setting> must be finite and not negative, got <value>" otherwise.
float non_negative_setting(float value, const char* owner, const char* setting);

}  // namespace velquor::nn::core
