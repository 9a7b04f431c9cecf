#pragma once
// Python objects that a binding builds or takes itself, so that it can attach keep-alives or pass
// itself on as an owner, but whose signature text names the engine class they hold. A plain
// `pybind11::object` would show as `object` in the generated signatures; these show the class's
// Python name (`<module>.Tensor`), and the containers `list[<module>.Tensor]` and
// `dict[str, <module>.Tensor]`. At run time they are the objects they wrap: nothing is checked
// or converted when a binding returns one.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <utility>

#include "autograd/tensor.h"

namespace velquor::nn::bindings::python {

// A Python object of bound class T (or None, where the binding returns a null pointer as None).
// As an argument it accepts instances of T and of its subclasses only.
template <class T>
class InstanceOf : public pybind11::object {
 public:
  using pybind11::object::object;
  explicit InstanceOf(pybind11::object object) : pybind11::object(std::move(object)) {}

  static bool check_(pybind11::handle candidate) { return pybind11::isinstance<T>(candidate); }
};

using TensorObject = InstanceOf<autograd::Tensor>;
using TensorObjectList = pybind11::typing::List<autograd::Tensor>;
using NamedTensorObjects = pybind11::typing::Dict<pybind11::str, autograd::Tensor>;

}  // namespace velquor::nn::bindings::python

namespace pybind11::detail {

template <class T>
struct handle_type_name<velquor::nn::bindings::python::InstanceOf<T>> {
  static constexpr auto name = make_caster<T>::name;
};

}  // namespace pybind11::detail
