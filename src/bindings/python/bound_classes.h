#pragma once
// Included first in every binding unit, right after weak_python_symbols.h (see CMakeLists.txt),
// so that every unit sees the same argument loaders for the engine classes.
//
// NOTE [ Uninitialised instances ]
// `Cls.__new__(Cls)` makes a Python object whose `__init__` never ran: it has no native object,
// only storage for one. Every engine class bound to Python is listed below; its argument loader
// (for `self` and for every parameter of that class, by reference, by pointer or as a shared
// pointer) refuses such an object with TypeError before any native code sees it. A new bound
// class adds one line here: VELQUOR_BOUND_CLASS for a class with a unique holder,
// VELQUOR_BOUND_SHARED_CLASS for one with a shared holder.

#include <pybind11/pybind11.h>

#include <memory>

namespace velquor::nn::autograd {
struct Tensor;
class Tape;
class Op;
class NoGradGuard;
}  // namespace velquor::nn::autograd

namespace velquor::nn::core {
class Loss;
class MSELoss;
class SoftmaxCrossEntropyLoss;
class Regularizer;
class L2Regularizer;
class Optimizer;
class SGD;
class Adam;
class AdamW;
class Scheduler;
class StepLR;
class DataLoader;
class JITGraph;
class Layer;
class Module;
}  // namespace velquor::nn::core

namespace velquor::nn::layers {
class DenseLayer;
class ReLULayer;
class LeakyReLULayer;
class DropoutLayer;
class FlattenLayer;
class BatchNorm1dLayer;
class Conv2dLayer;
class MaxPool2dLayer;
class AvgPool2dLayer;
}  // namespace velquor::nn::layers

namespace velquor::nn::bindings::python {

// The slot of `instance` that holds its native object of class `type` (that class or one
// derived from it, as an instance of a subclass holds it), or an empty slot (null `vh`) if it has
// none.
pybind11::detail::value_and_holder native_slot(pybind11::detail::instance* instance,
                                               const pybind11::detail::type_info* type);

// Throws pybind11::type_error if `src` is an instance of `type` whose __init__ never ran.
void refuse_uninitialized(pybind11::handle src, const pybind11::detail::type_info* type);

}  // namespace velquor::nn::bindings::python

namespace pybind11::detail {

template <class Loader>
class initialized_only : public Loader {
 public:
  using Loader::Loader;
  bool load(handle src, bool convert) {
    velquor::nn::bindings::python::refuse_uninitialized(src, this->typeinfo);
    return Loader::load(src, convert);
  }
};

}  // namespace pybind11::detail

#define VELQUOR_BOUND_CLASS(type)                                                        \
  template <>                                                                            \
  class pybind11::detail::type_caster<type>                                              \
      : public pybind11::detail::initialized_only<pybind11::detail::type_caster_base<type>> {};

#define VELQUOR_BOUND_SHARED_CLASS(type)                                                 \
  VELQUOR_BOUND_CLASS(type)                                                              \
  template <>                                                                            \
  class pybind11::detail::type_caster<std::shared_ptr<type>>                             \
      : public pybind11::detail::initialized_only<                                       \
            pybind11::detail::copyable_holder_caster<type, std::shared_ptr<type>>> {};

VELQUOR_BOUND_CLASS(velquor::nn::autograd::Tensor)
VELQUOR_BOUND_CLASS(velquor::nn::autograd::NoGradGuard)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::autograd::Op)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::autograd::Tape)
VELQUOR_BOUND_CLASS(velquor::nn::core::DataLoader)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::Loss)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::MSELoss)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::SoftmaxCrossEntropyLoss)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::Regularizer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::L2Regularizer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::Optimizer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::SGD)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::Adam)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::AdamW)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::Scheduler)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::StepLR)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::Layer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::Module)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::core::JITGraph)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::layers::DenseLayer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::layers::ReLULayer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::layers::LeakyReLULayer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::layers::DropoutLayer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::layers::FlattenLayer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::layers::BatchNorm1dLayer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::layers::Conv2dLayer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::layers::MaxPool2dLayer)
VELQUOR_BOUND_SHARED_CLASS(velquor::nn::layers::AvgPool2dLayer)
