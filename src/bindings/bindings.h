#pragma once
// The registration functions of the extension module, called by its exec step in this order.
// Each registers its area's classes and functions on the module and throws on failure.

#include <pybind11/pybind11.h>

namespace velquor::nn::bindings {

// set_seed, no_grad, Tensor, Op, Tape and DataLoader.
void bind_autograd(pybind11::module_& module);
// The losses and the regularizer.
void bind_losses(pybind11::module_& module);
// The optimizers and the scheduler.
void bind_optimizers(pybind11::module_& module);
// The layers and Module, with JITGraph between Conv2dLayer and MaxPool2dLayer.
void bind_layers(pybind11::module_& module);
// JITGraph; called by bind_layers.
void bind_jit_graph(pybind11::module_& module);

}  // namespace velquor::nn::bindings
