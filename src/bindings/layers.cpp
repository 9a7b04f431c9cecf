// Layer, Module and the concrete layers.
//
// A layer's forward from Python records operations that point at its input and into the layer
// (its parameters, its training flag). While the tape may run them, the tape holds the Python
// objects of both (python_owners.h), so `DenseLayer(3, 2)(Tensor(a))` stays sound after both
// temporaries are gone.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

#include "autograd/current_tape.h"
#include "bindings/bindings.h"
#include "bindings/python/collectable.h"
#include "bindings/python/file_calls.h"
#include "bindings/python/gil.h"
#include "bindings/python/parked_conversions.h"
#include "bindings/python/py_module.h"
#include "bindings/python/python_owners.h"
#include "bindings/python/typed_objects.h"
#include "core/layer.h"
#include "core/module.h"
#include "layers/activation_layers.h"
#include "layers/batch_norm_layer.h"
#include "layers/conv2d_layer.h"
#include "layers/dense_layer.h"
#include "layers/dropout_layer.h"
#include "layers/flatten_layer.h"
#include "layers/pooling_layers.h"

namespace py = pybind11;

namespace velquor::nn::bindings {
namespace {

using autograd::Tape;
using autograd::Tensor;
using core::Layer;
using core::Module;
using namespace layers;

// Layer is the default base so that pybind11 knows each concrete layer derives from it and accepts
// one wherever a Layer is expected; the shared_ptr holder matches the one Layer and Module use.
template <class T, class Base = Layer>
using SharedClass = py::class_<T, Base, std::shared_ptr<T>>;

// The reference policy makes a Python object that never deletes the tensor; the tensor stays owned
// on the C++ side.
python::TensorObject non_owning(Tensor* tensor) {
  return python::TensorObject(py::cast(tensor, py::return_value_policy::reference));
}

// The one adapter of `forward` and `__call__` of every class. While the tape records, it holds
// the input's Python object (also a converted array's temporary) and the layer's.
template <class LayerT>
python::TensorObject run_forward(LayerT& layer, Tensor* input) {
  // A Module's forward runs Python, which may let the current tape go.
  const std::shared_ptr<Tape> kept = python::current_tape_kept_alive();
  // The reference stays valid for the whole call, even if the forward's Python code leaves the
  // `with` block that made this tape current.
  Tape& tape = *kept;
  Tensor* const out = layer.forward(input);
  // A forward that yields no tensor returns None, and nothing is held on the tape.
  if (out == nullptr) return python::TensorObject(py::none());
  // Owners are held only while recording: with record_ops off, no operation points at the input or
  // the layer, so the tape needs neither.
  if (tape.record_ops()) {
    // A None input has no Python owner to hold.
    if (input != nullptr) python::hold_operand(tape, *input);
    // The reference cast looks up the layer's existing Python object rather than making a new one
    // that would own the layer.
    python::hold_python_owner(tape, py::cast(&layer, py::return_value_policy::reference));
  }
  // A pool tensor is tied to the tape that owns its memory; any other output is handed out without
  // ownership.
  if (tape.in_pool(out)) return python::pool_tensor_reference(out, tape);
  return non_owning(out);
}

// Binds both names to the same adapter, so `layer(x)` and `layer.forward(x)` record and hold the
// same things; Class::type is the C++ class being bound.
template <class Class>
void define_forward(Class& cls, const char* doc) {
  using LayerT = typename Class::type;
  cls.def("forward", &run_forward<LayerT>, doc, py::arg("input"));
  cls.def("__call__", &run_forward<LayerT>, "Alias for forward.", py::arg("input"));
}

// Each tensor keeps the layer that owns it alive, as those of `named_parameters` do, so that no
// list of parameters outlives its layer.
template <class LayerT>
python::TensorObjectList parameter_list(const python::InstanceOf<LayerT>& self) {
  python::TensorObjectList result;
  // The Python object is cast to Layer&, so the same template serves Layer and Module, and
  // parameters is called through Layer's interface.
  for (Tensor* const tensor : py::cast<Layer&>(self).parameters()) {
    // reference_internal with `self` as parent keeps the layer alive for as long as this tensor's
    // Python object lives.
    result.append(py::cast(tensor, py::return_value_policy::reference_internal, self));
  }
  return result;
}

python::NamedTensorObjects named_parameter_dict(const python::InstanceOf<Module>& self) {
  python::NamedTensorObjects result;
  for (const auto& [name, tensor] : py::cast<Module&>(self).named_parameters()) {
    // Keys become Python str, and each value keeps the module alive in the same way as in
    // parameter_list.
    result[py::str(name)] = py::cast(tensor, py::return_value_policy::reference_internal, self);
  }
  return result;
}

// Layer gets no constructor, so in Python it serves only as the type of instances made by its
// subclasses.
void bind_layer(py::module_& module) {
  using LayerClass = py::class_<Layer, std::shared_ptr<Layer>>;
  LayerClass cls(module, "Layer", "Abstract building block for differentiable model components.",
                 python::collectable<LayerClass>());
  // parameters and forward are bound on Layer, so every subclass, Module included, inherits them
  // unless it binds its own.
  cls.def("parameters", &parameter_list<Layer>, "Return mutable pointers to trainable parameters.");
  define_forward(cls, "Run the layer on tape-owned input storage.");
  cls.def("train", [](Layer& layer, python::Parked<bool> mode) { layer.train(mode.value); },
          "Set the layer to training mode (enables dropout, batchnorm tracking, etc).",
          py::arg("mode") = true);
  cls.def("eval", &Layer::eval, "Set the layer to evaluation mode.");
}

// PyModule is the trampoline through which a Python subclass supplies forward; Layer is named as
// the base so that a Module passes wherever a Layer is expected.
void bind_module(py::module_& module) {
  using ModuleClass = py::class_<Module, PyModule, Layer, std::shared_ptr<Module>>;
  ModuleClass cls(module, "Module", "Base class for composing layers into a network.",
                  python::collectable<ModuleClass>());
  // Needed so that Python subclasses of Module can be constructed.
  cls.def(py::init<>());
  define_forward(cls, "Execute the forward pass of the module.");
  cls.def(
      "predict",
      [](Module& self, const Tensor* X) {
        // pybind11 passes None as a null pointer here, so None is refused explicitly, with the
        // wording of its own argument errors.
        if (X == nullptr) {
          throw py::type_error(
              "predict(): incompatible function arguments: X must be a Tensor, not None");
        }
        // Checked while the GIL is still held, before the inference pass starts.
        python::refuse_predict_inside_own_forward(self);
        // The inference pass runs with the GIL released, and an exception from it is rethrown only
        // after the GIL is taken back.
        return python::without_gil([&] { return self.predict(*X); });
      },
      "Run a detached, GIL-released inference pass.", py::arg("X"));
  cls.def("parameters", &parameter_list<Module>, "Return all registered parameters recursively.");
  cls.def("named_parameters", &named_parameter_dict,
          "Return a dictionary mapping parameter names to Tensors.");
  cls.def(
      "save_weights",
      [](Module& self, const std::string& filepath) {
        // File access runs through file_call_without_gil, as JITGraph's checkpoint calls do.
        python::file_call_without_gil([&] { self.save_weights(filepath); });
      },
      "Serialize module weights to disk.", py::arg("filepath"));
  cls.def(
      "load_weights",
      [](Module& self, const std::string& filepath) {
        python::file_call_without_gil([&] { self.load_weights(filepath); });
      },
      "Load serialized weights from disk.", py::arg("filepath"));
  cls.def("register_module", &Module::register_module, "Register a child layer or module natively.",
          py::arg("name"), py::arg("layer"));
}

// Every concrete layer class is made the same way: shared_ptr holder, Layer base and the
// collectable setup.
template <class T>
SharedClass<T> layer_class(py::module_& module, const char* name, const char* doc) {
  return SharedClass<T>(module, name, doc, python::collectable<SharedClass<T>>());
}

// MaxPool2dLayer and AvgPool2dLayer share their constructor's arguments and defaults.
template <class PoolLayer>
void bind_pool_layer(py::module_& module, const char* name, const char* doc,
                     const char* init_doc, const char* forward_doc) {
  // stride defaults to 2 and pad to 0 for both pooling layers, while channels, in_h, in_w and
  // kernel_size must be given.
  auto cls = layer_class<PoolLayer>(module, name, doc);
  cls.def(python::parked_init<PoolLayer, int, int, int, int, int, int>(), init_doc,
          py::arg("channels"), py::arg("in_h"), py::arg("in_w"), py::arg("kernel_size"),
          py::arg("stride") = 2, py::arg("pad") = 0);
  define_forward(cls, forward_doc);
}

}  // namespace

// Layer and Module go first, because pybind11 needs a base class registered before any class that
// names it.
void bind_layers(py::module_& module) {
  bind_layer(module);
  bind_module(module);

  auto dense = layer_class<DenseLayer>(
      module, "DenseLayer", "Fully connected affine layer with learned weights and bias.");
  // parked_init builds the layer from the unwrapped Python values of its arguments, taken in
  // order.
  dense.def(python::parked_init<DenseLayer, int, int>(), "Initialize with Glorot uniform weights.",
            py::arg("input_dim"), py::arg("output_dim"));
  define_forward(dense, "Apply the affine transform.");

  auto relu =
      layer_class<ReLULayer>(module, "ReLULayer", "Elementwise rectified linear activation.");
  relu.def(py::init<>());
  define_forward(relu, "Apply ReLU.");

  auto leaky = layer_class<LeakyReLULayer>(module, "LeakyReLULayer",
                                           "Elementwise leaky rectified linear activation.");
  // alpha defaults to 0.01, the negative slope the docstring names.
  leaky.def(python::parked_init<LeakyReLULayer, float>(), "Construct with a given negative slope.",
            py::arg("alpha") = 0.01F);
  define_forward(leaky, "Apply Leaky ReLU.");

  auto dropout = layer_class<DropoutLayer>(
      module, "DropoutLayer", "Randomly zeroes elements of the input tensor during training.");
  dropout.def(python::parked_init<DropoutLayer, float>(), "Probability of an element to be zeroed.",
              py::arg("p") = 0.5F);
  define_forward(dropout, "Apply dropout mask.");

  auto batch_norm = layer_class<BatchNorm1dLayer>(
      module, "BatchNorm1dLayer", "Applies Batch Normalization over a 1D input tensor.");
  // eps and momentum default to 1e-5 and 0.1, while num_features has no default.
  batch_norm.def(python::parked_init<BatchNorm1dLayer, int, float, float>(),
                 "Initialize batch normalization.", py::arg("num_features"),
                 py::arg("eps") = 1e-5F, py::arg("momentum") = 0.1F);
  define_forward(batch_norm, "Apply batch normalization.");

  auto conv = layer_class<Conv2dLayer>(module, "Conv2dLayer",
                                       "Applies a 2D convolution over an input signal.");
  // The seven int arguments map in order to in_channels through pad, and only stride and pad have
  // defaults, 1 and 0.
  conv.def(python::parked_init<Conv2dLayer, int, int, int, int, int, int, int>(),
           "Initialize spatial convolution.",
           py::arg("in_channels"), py::arg("out_channels"), py::arg("in_h"), py::arg("in_w"),
           py::arg("kernel_size"), py::arg("stride") = 1, py::arg("pad") = 0);
  define_forward(conv, "Apply 2D convolution.");

  bind_jit_graph(module);  // after the classes its signatures name

  bind_pool_layer<MaxPool2dLayer>(module, "MaxPool2dLayer",
                                  "Applies a 2D max pooling over an input signal.",
                                  "Initialize spatial max pooling.", "Apply 2D max pooling.");
  bind_pool_layer<AvgPool2dLayer>(
      module, "AvgPool2dLayer", "Applies a 2D average pooling over an input signal.",
      "Initialize spatial average pooling.", "Apply 2D average pooling.");

  auto flatten = layer_class<FlattenLayer>(module, "FlattenLayer",
                                           "Flattens a contiguous range of dims into a tensor.");
  flatten.def(py::init<>());
  define_forward(flatten, "Apply flatten.");
}

}  // namespace velquor::nn::bindings
