// Tensor construction and NumPy interoperation.
//
// `data` and `grad` are zero-copy NumPy views whose base is the tensor's Python object; the
// buffer protocol exports `data` the same way. Each view also keeps the storage it was made over
// alive (NOTE [ Shared storage ] in autograd/float_buffer.h), so it stays safe to use after the
// tensor re-shapes or its gradient grows; it then no longer shows the tensor.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bindings/python/array_argument.h"
#include "bindings/python/parked_conversions.h"
#include "bindings/python/sequence_argument.h"
#include "bindings/tensor_bindings.h"

namespace py = pybind11;

namespace velquor::nn::bindings {
namespace {

using autograd::FloatBuffer;
using autograd::Shape;
using autograd::Tensor;

// Row-major byte strides. A shape without elements may have dimensions whose strides exceed
// what an array can describe; such a shape is refused (std::length_error) instead of wrapping.
std::vector<py::ssize_t> row_major_strides(const std::vector<py::ssize_t>& shape) {
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t stride = sizeof(float);
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    if (i != 0 && __builtin_mul_overflow(stride, shape[i], &stride)) {
      throw std::length_error("Tensor shape is too large to be described as an array");
    }
  }
  return strides;
}

std::vector<py::ssize_t> dimensions_of(const Tensor& tensor) {
  return {tensor.shape.begin(), tensor.shape.end()};
}

std::unique_ptr<Tensor> tensor_from_array(const python::FloatArrayArgument& data) {
  const python::RowMajorFloatArray& array = data.array;
  if (array.ndim() == 0) {
    throw std::invalid_argument(
        "Tensor() needs an array with at least one dimension: the empty shape holds no elements");
  }
  auto tensor = std::make_unique<Tensor>(Shape(array.shape(), array.shape() + array.ndim()));
  autograd::copy_floats(array.data(), tensor->data.size(), tensor->data.data());
  return tensor;
}

// A view of `buffer` shaped like the tensor. A buffer that cannot back that shape (no buffer, or
// a gradient left with another element count) gives an unconnected zero array of the shape.
py::array view_of(const FloatBuffer& buffer, const Tensor& tensor, py::handle owner) {
  python::numpy_api();  // see NOTE [ NumPy in a later interpreter ]
  const std::vector<py::ssize_t> shape = dimensions_of(tensor);
  const std::vector<py::ssize_t> strides = row_major_strides(shape);
  if (buffer.empty() || buffer.size() != autograd::numel(tensor.shape)) {
    py::array_t<float> unconnected(shape, strides);
    std::fill_n(unconnected.mutable_data(), unconnected.size(), 0.0f);
    return std::move(unconnected);
  }
  py::array view(py::dtype::of<float>(), shape, strides, buffer.data(), owner);
  auto storage = std::make_unique<std::shared_ptr<float>>(buffer.share());
  py::capsule keeper(storage.get(), [](void* held) {
    std::unique_ptr<std::shared_ptr<float>>(static_cast<std::shared_ptr<float>*>(held));
  });
  storage.release();  // the capsule owns it now
  py::detail::keep_alive_impl(view, keeper);
  return view;
}

py::array view_of_member(const py::object& self, FloatBuffer Tensor::*buffer) {
  const Tensor& tensor = self.cast<const Tensor&>();
  return view_of(tensor.*buffer, tensor, self);
}

// What an exported buffer keeps alive and points into until it is released.
struct ExportedBuffer {
  std::shared_ptr<float> storage;
  std::vector<py::ssize_t> shape;
  std::vector<py::ssize_t> strides;
};

// A zero-length export needs an address all the same; nothing is ever read or written there.
float zero_length_export;

bool fortran_compatible(const std::vector<py::ssize_t>& shape) {
  return std::count_if(shape.begin(), shape.end(), [](py::ssize_t d) { return d > 1; }) <= 1;
}

int get_tensor_buffer(PyObject* self, Py_buffer* view, int flags) {
  view->obj = nullptr;
  try {
    const Tensor& tensor = py::cast<const Tensor&>(py::handle(self));
    if (tensor.shape.empty()) {
      throw py::buffer_error("a Tensor with an empty shape holds no elements and exports no buffer");
    }
    auto exported = std::make_unique<ExportedBuffer>();
    exported->storage = tensor.data.share();
    exported->shape = dimensions_of(tensor);
    exported->strides = row_major_strides(exported->shape);
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !fortran_compatible(exported->shape)) {
      throw py::buffer_error("a Tensor is row-major, not column-major");
    }
    view->buf = tensor.data.empty() ? &zero_length_export : tensor.data.data();
    view->len = static_cast<py::ssize_t>(sizeof(float)) * tensor.data.size();
    view->readonly = 0;
    const bool with_format = (flags & PyBUF_FORMAT) != 0;
    const bool with_shape = (flags & PyBUF_ND) != 0;
    // Without a format or a shape the consumer asked for plain bytes: one dimension of bytes.
    view->itemsize = with_format || with_shape ? sizeof(float) : 1;
    view->format = with_format ? const_cast<char*>("f") : nullptr;
    view->ndim = with_shape ? static_cast<int>(exported->shape.size()) : 1;
    view->shape = with_shape ? exported->shape.data() : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? exported->strides.data() : nullptr;
    view->suboffsets = nullptr;
    view->internal = exported.release();
    view->obj = py::handle(self).inc_ref().ptr();
    return 0;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const py::builtin_exception& error) {
    error.set_error();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_BufferError, error.what());
  }
  return -1;
}

void release_tensor_buffer(PyObject* /*self*/, Py_buffer* view) {
  std::unique_ptr<ExportedBuffer>(static_cast<ExportedBuffer*>(view->internal));
  view->internal = nullptr;
}

}  // namespace

void install_tensor_buffer(PyHeapTypeObject* heap_type) {
  heap_type->as_buffer.bf_getbuffer = &get_tensor_buffer;
  heap_type->as_buffer.bf_releasebuffer = &release_tensor_buffer;
}

void define_tensor_interop(TensorClass& tensor_class) {
  tensor_class.def(py::init(&tensor_from_array), py::arg("data"),
                   "Initialize a tensor from a NumPy array.");
  tensor_class.def_property(
      "shape", [](const Tensor& tensor) { return tensor.shape; },
      [](Tensor& tensor, const python::ShapeArgument& shape) { tensor.resize(shape.items); },
      "The dimensions of the tensor.");
  tensor_class.def_property_readonly(
      "data", [](const py::object& self) { return view_of_member(self, &Tensor::data); },
      "Zero-copy NumPy view of the underlying forward data.");
  tensor_class.def_property_readonly(
      "grad", [](const py::object& self) { return view_of_member(self, &Tensor::grad); },
      "Zero-copy NumPy view of the underlying gradient data.");
  tensor_class.def_property(
      "requires_grad", [](const Tensor& tensor) { return tensor.requires_grad; },
      [](Tensor& tensor, python::Parked<bool> requires_grad) {
        // The gradient first, so that a failed allocation changes nothing.
        if (requires_grad.value) tensor.ensure_grad();
        tensor.requires_grad = requires_grad.value;
      },
      "Whether this tensor should accumulate gradients during the backward pass.");
  tensor_class.def("__repr__", &Tensor::repr);
}

void define_tensor_conversions() {
  py::implicitly_convertible<python::ImplicitFloatArray, Tensor>();
}

}  // namespace velquor::nn::bindings
