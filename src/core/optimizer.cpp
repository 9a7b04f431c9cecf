#include "core/optimizer.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "autograd/threads/chunk_loop.h"
#include "core/checked_setting.h"

// The update loops below are plain loops over the buffers, left to the compiler to vectorise.
// Their square roots are of values that are never negative, so this file is built without
// errno-setting math, which lets the square roots vectorise too.

namespace velquor::nn::core {

using autograd::FloatBuffer;
using autograd::Tensor;

namespace {

constexpr float kBeta1 = 0.9f;
constexpr float kBeta2 = 0.999f;
constexpr float kEps = 1e-8f;

// The bias-correction divisors of one step.
struct Corrections {
  float c1;
  float c2;
};

// Throws, before any update, unless every parameter that `step` updates has a gradient (and,
// with `moments`, a pair of moments) as long as its data.
void check_steppable(const std::vector<Tensor*>& params, const AdamMoments* moments) {
  const bool counts_match = moments == nullptr || moments->size() == params.size();
  bool sizes_match = counts_match;
  for (std::size_t i = 0; sizes_match && i < params.size(); ++i) {
    const Tensor& p = *params[i];
    if (!p.requires_grad) continue;
    sizes_match = p.grad.size() == p.data.size() &&
                  (moments == nullptr || (moments->first(i).size() == p.data.size() &&
                                          moments->second(i).size() == p.data.size()));
  }
  if (!sizes_match) {
    throw std::runtime_error(
        "Optimizer step: a parameter's gradient or state does not match its data; "
        "bind the parameters again");
  }
}

// The moment updates that Adam and AdamW share, over `count` elements of a parameter, its gradient
// and its two moments: `update(p, m, v)` gives an element's new value from its old one and its new
// moments. It holds copies of the values it reads: the loop vectorises only where the compiler sees
// that the loop's stores cannot change them.
template <class Update>
void update_run(float* p, const float* g, float* m, float* v, std::int64_t count, Update update) {
  constexpr float one_minus_beta1 = 1.0f - kBeta1;
  constexpr float one_minus_beta2 = 1.0f - kBeta2;
  for (std::int64_t j = 0; j < count; ++j) {
    const float gj = g[j];
    const float mj = one_minus_beta1 * gj + kBeta1 * m[j];
    const float vj = (gj * gj) * one_minus_beta2 + kBeta2 * v[j];
    m[j] = mj;
    v[j] = vj;
    p[j] = update(p[j], mj, vj);
  }
}

// The same over a whole parameter: an element-wise pass, as is SGD's step (NOTE [ Element-wise
// passes ]).
template <class Update>
void update_with_moments(Tensor& parameter, FloatBuffer& first, FloatBuffer& second,
                         Update update) {
  float* const p = parameter.data.data();
  const float* const g = parameter.grad.data();
  float* const m = first.data();
  float* const v = second.data();
  autograd::threads::for_each_chunk(parameter.data.size(), [&](std::int64_t start, std::int64_t count) {
    update_run(p + start, g + start, m + start, v + start, count, update);
  });
}

// One Adam-family step: counts it (also with nothing bound), then hands every parameter that
// requires gradients, with its moments and the step's corrections, to `update_parameter`.
template <class UpdateParameter>
void adam_family_step(const std::vector<Tensor*>& params, AdamMoments& moments,
                      UpdateParameter update_parameter) {
  moments.advance();
  const float t = static_cast<float>(moments.step_count());
  const float b1t = std::pow(kBeta1, t);
  const float b2t = std::pow(kBeta2, t);
  if (params.empty()) return;
  check_steppable(params, &moments);
  const Corrections k{1.0f - b1t, 1.0f - b2t};
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i]->requires_grad) {
      update_parameter(*params[i], moments.first(i), moments.second(i), k);
    }
  }
}

}  // namespace

Optimizer::Optimizer(float learning_rate, const char* name)
    : learning_rate_(non_negative_setting(learning_rate, name, "learning_rate")) {}

void Optimizer::set_lr(float learning_rate) {
  learning_rate_ = non_negative_setting(learning_rate, "Optimizer", "learning_rate");
}

void Optimizer::zero_grad() {
  for (Tensor* p : params_) {
    if (!p->requires_grad) continue;
    p->ensure_grad();
    p->grad.fill(0.0f);
  }
}

std::vector<Tensor*> Optimizer::checked_copy(const std::vector<Tensor*>& params) {
  for (const Tensor* p : params) {
    if (p == nullptr) throw std::invalid_argument("Optimizer parameter list holds a null tensor");
  }
  return params;
}

void Optimizer::adopt_parameters(std::vector<Tensor*> params) noexcept {
  params_ = std::move(params);
  held_owners_.release_all();
}

void SGD::set_parameters(const std::vector<Tensor*>& params) {
  adopt_parameters(checked_copy(params));
}

void SGD::step() {
  check_steppable(parameters(), nullptr);
  const float lr = get_lr();
  for (Tensor* parameter : parameters()) {
    if (!parameter->requires_grad) continue;
    float* const p = parameter->data.data();
    const float* const g = parameter->grad.data();
    autograd::threads::for_each_chunk(parameter->data.size(), [&](std::int64_t first, std::int64_t count) {
      for (std::int64_t j = first; j < first + count; ++j) p[j] = p[j] - (g[j] * lr);
    });
  }
}

void SGD::save_state(std::ostream& /*out*/) const {}

void SGD::load_state(std::istream& /*in*/) {}

void Adam::set_parameters(const std::vector<Tensor*>& params) {
  std::vector<Tensor*> copy = checked_copy(params);
  if (!moments_.matches(copy)) moments_ = AdamMoments(copy);
  adopt_parameters(std::move(copy));
}

void Adam::step() {
  const float lr = get_lr();
  const auto update_parameter = [lr](Tensor& p, FloatBuffer& m, FloatBuffer& v,
                                     const Corrections& k) {
    update_with_moments(p, m, v, [k, lr](float x, float mj, float vj) {
      return x - ((mj / k.c1) * lr) / (std::sqrt(vj / k.c2) + kEps);
    });
  };
  adam_family_step(parameters(), moments_, update_parameter);
}

void Adam::save_state(std::ostream& out) const { moments_.save(out); }

void Adam::load_state(std::istream& in) { moments_ = AdamMoments::load(in, parameters()); }

AdamW::AdamW(float learning_rate, float weight_decay)
    : Optimizer(learning_rate, "AdamW"),
      weight_decay_(finite_setting(weight_decay, "AdamW", "weight_decay")) {}

void AdamW::set_parameters(const std::vector<Tensor*>& params) {
  std::vector<Tensor*> copy = checked_copy(params);
  moments_ = AdamMoments(copy);
  adopt_parameters(std::move(copy));
}

void AdamW::step() {
  const float lr = get_lr();
  const float decay_rate = lr * weight_decay_;
  const auto update_parameter = [lr, decay_rate](Tensor& p, FloatBuffer& m, FloatBuffer& v,
                                                  const Corrections& k) {
    const auto adaptive = [k, lr](float mj, float vj) {
      return (mj / k.c1) / (std::sqrt(vj / k.c2) + kEps) * lr;
    };
    // Without the flag the decay term is a literal zero, added all the same.
    if (p.decay) {
      update_with_moments(p, m, v, [adaptive, decay_rate](float x, float mj, float vj) {
        return x - (adaptive(mj, vj) + decay_rate * x);
      });
    } else {
      update_with_moments(p, m, v, [adaptive](float x, float mj, float vj) {
        return x - (adaptive(mj, vj) + 0.0f);
      });
    }
  };
  adam_family_step(parameters(), moments_, update_parameter);
}

void AdamW::save_state(std::ostream& out) const { moments_.save(out); }

void AdamW::load_state(std::istream& in) { moments_ = AdamMoments::load(in, parameters()); }

}  // namespace velquor::nn::core
