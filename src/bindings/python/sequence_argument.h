#pragma once
// SequenceArgument<Item>: a list argument as Python passes it, any sequence whose items convert
// as an `Item` argument does, read as parked_conversions.h says for sequences. The signature
// shows the same type as a plain `std::vector<Item>` would.
//
// - `ShapeArgument`: a shape, a sequence of ints.
// - `TensorListArgument`: a list of tensors, whose items convert as a Tensor pointer argument does
//   (a Tensor, a float32 array as a temporary tensor for the call, None as a null pointer).
//
// NOTE [ Items kept for the call ]
// An item that converts to a pointer points into its Python object, which the sequence need not
// hold: a sequence class whose `__getitem__` makes its items returns objects that only the reader
// holds. So the argument keeps the Python objects of such items until the call returns, and the
// call may use every pointer it was given; a callee that keeps a pointer beyond the call holds
// its Python object as an owner itself (NOTE [ Optimizer owners ] in core/optimizer.h). Items that
// convert to values (the dimensions of a shape) keep nothing. The kept objects are let go as a
// ParkingObject is, since one may be the last owner of an object with a finalizer.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "autograd/tensor.h"
#include "bindings/python/gil.h"
#include "bindings/python/parked_conversions.h"

namespace velquor::nn::bindings::python {

template <class Item>
struct SequenceArgument {
  std::vector<Item> items;
};

using ShapeArgument = SequenceArgument<autograd::Shape::value_type>;
using TensorListArgument = SequenceArgument<autograd::Tensor*>;

}  // namespace velquor::nn::bindings::python

namespace pybind11::detail {

template <class Item>
struct type_caster<velquor::nn::bindings::python::SequenceArgument<Item>> {
  PYBIND11_TYPE_CASTER(velquor::nn::bindings::python::SequenceArgument<Item>,
                       make_caster<std::vector<Item>>::name);

  bool load(handle src, bool convert) {
    namespace python = velquor::nn::bindings::python;
    value.items.clear();
    if constexpr (keeps_items) {
      PyObject* const kept = python::park_if_ended([] { return PyList_New(0); });
      if (kept == nullptr) throw error_already_set();
      kept_.emplace(reinterpret_steal<object>(kept));
    }
    return python::load_sequence_items(src, [&](handle item) {
      make_caster<Item> converted;
      if (!converted.load(item, convert)) return false;
      value.items.push_back(cast_op<Item&&>(std::move(converted)));
      if constexpr (keeps_items) {
        if (PyList_Append(kept_->ptr(), item.ptr()) != 0) throw error_already_set();
      }
      return true;
    });
  }

 private:
  // See NOTE [ Items kept for the call ].
  static constexpr bool keeps_items = std::is_pointer_v<Item>;
  // Nothing at all for items that keep nothing.
  std::conditional_t<keeps_items, std::optional<velquor::nn::bindings::python::ParkingObject>,
                     std::monostate>
      kept_;
};

}  // namespace pybind11::detail
