#include "bindings/python/tensor_argument_errors.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "autograd/tensor.h"
#include "bindings/python/array_argument.h"

namespace py = pybind11;

namespace velquor::nn::bindings::python {
namespace {

using FunctionRecord = py::detail::function_record;
using Dispatch = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);

// The first object that a Tensor argument refused during one bound call, the innermost one that
// runs on this thread. Its destructor touches no Python object, since a thread that the
// finalizing interpreter ends unwinds through it without the GIL (NOTE [ Taking the GIL back ]
// in gil.h); that thread then leaves the noted reference behind.
class RefusedObject {
 public:
  RefusedObject() : outer_(innermost_) { innermost_ = this; }
  ~RefusedObject() { innermost_ = outer_; }
  RefusedObject(const RefusedObject&) = delete;
  RefusedObject& operator=(const RefusedObject&) = delete;

  // With the GIL held.
  static void note(PyObject* object) {
    if (innermost_ == nullptr || innermost_->object_ != nullptr) return;
    Py_INCREF(object);
    innermost_->object_ = object;
  }
  // The noted object, or a null object if none was.
  py::object take() { return py::reinterpret_steal<py::object>(std::exchange(object_, nullptr)); }

 private:
  static thread_local RefusedObject* innermost_;
  RefusedObject* const outer_;
  PyObject* object_ = nullptr;
};

thread_local RefusedObject* RefusedObject::innermost_ = nullptr;

// The last of Tensor's implicit conversions: it converts nothing and notes what reached it.
PyObject* note_refused(PyObject* object, PyTypeObject* /*type*/) {
  RefusedObject::note(object);
  return nullptr;
}

// The library's dispatcher of every bound function, a protected member of cpp_function.
struct LibraryDispatch : py::cpp_function {
  static Dispatch function() { return &cpp_function::dispatcher; }
};

PyCFunction as_method(Dispatch dispatch) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch));
}

// The arguments of one call as the dispatcher receives them: the positional ones, then the values
// of the keywords that `keywords` names.
struct CallArguments {
  PyObject* const* values;
  std::size_t positional;
  PyObject* keywords;  // a tuple of str, or null

  std::size_t count() const {
    if (keywords == nullptr) return positional;
    return positional + static_cast<std::size_t>(PyTuple_GET_SIZE(keywords));
  }
};

struct RefusedArgument {
  std::string name;
  bool is_element;  // of a list or tuple argument
};

// The name of the argument at `position` in the first overload that has one there.
std::optional<std::string> positional_name(const FunctionRecord& overloads, std::size_t position) {
  for (const FunctionRecord* overload = &overloads; overload; overload = overload->next) {
    if (position < overload->args.size() && overload->args[position].name != nullptr) {
      return overload->args[position].name;
    }
  }
  return std::nullopt;
}

bool holds(PyObject* sequence, PyObject* object) {
  if (!PyList_Check(sequence) && !PyTuple_Check(sequence)) return false;
  PyObject* const* const items = PySequence_Fast_ITEMS(sequence);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
    if (items[i] == object) return true;
  }
  return false;
}

std::optional<RefusedArgument> find_argument(const FunctionRecord& overloads,
                                             const CallArguments& call, PyObject* refused) {
  for (const bool is_element : {false, true}) {
    for (std::size_t i = 0; i < call.count(); ++i) {
      if (is_element ? !holds(call.values[i], refused) : call.values[i] != refused) continue;
      if (i >= call.positional) {
        const auto keyword = py::reinterpret_borrow<py::str>(
            PyTuple_GET_ITEM(call.keywords, static_cast<Py_ssize_t>(i - call.positional)));
        return RefusedArgument{keyword, is_element};
      }
      if (std::optional<std::string> name = positional_name(overloads, i)) {
        return RefusedArgument{std::move(*name), is_element};
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// "DataLoader()", "Module.predict()", "set_seed()".
std::string function_text(const FunctionRecord& function) {
  if (!PyType_Check(function.scope.ptr())) return std::string(function.name) + "()";
  const std::string owner = py::str(function.scope.attr("__name__"));
  return function.is_constructor ? owner + "()" : owner + "." + function.name + "()";
}

// "a float64 array of shape (100, 4)", "an int64 array of shape (3,)", or the type's name.
std::string given_text(py::handle object) {
  if (!is_numpy_array(object)) return Py_TYPE(object.ptr())->tp_name;
  const std::string dtype = py::str(object.attr("dtype"));
  const bool vowel = dtype.find_first_of("aeio") == 0;  // int, object; not uint
  return (vowel ? "an " : "a ") + dtype + " array of shape " +
         std::string(py::str(object.attr("shape")));
}

// Replaces the library's TypeError for a call that no overload accepted by one about `refused`.
// Any other error, and one whose argument cannot be found, stays as it is.
void explain(const FunctionRecord& overloads, const CallArguments& call, py::handle refused) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  py::error_already_set failure;
  try {
    const std::string library_message = py::str(failure.value());
    const std::string function = function_text(overloads);
    if (failure.type().ptr() != PyExc_TypeError ||
        library_message.rfind(std::string(overloads.name) + "(): incompatible ", 0) != 0) {
      failure.restore();
      return;
    }
    const std::optional<RefusedArgument> argument = find_argument(overloads, call, refused.ptr());
    if (!argument) {
      failure.restore();
      return;
    }
    const char* const expected = argument->is_element ? "must hold Tensors or float32 arrays"
                                                      : "must be a Tensor or a float32 array";
    const std::string message = function + ": argument \"" + argument->name + "\" " + expected +
                                ", not " + given_text(refused);
    py::set_error(PyExc_TypeError, message.c_str());
  } catch (const std::exception&) {  // the library's message is better than none
    PyErr_Clear();
    failure.restore();
  }
}

PyObject* dispatch(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  RefusedObject refused;
  PyObject* const result = LibraryDispatch::function()(self, args, nargsf, kwnames);
  const py::object object = refused.take();
  if (result == nullptr && object) {
    const CallArguments call{args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames};
    explain(*py::detail::function_record_ptr_from_PyObject(self), call, object);
  }
  return result;
}

// Routes the calls of `member`, if it is a bound function or method, through `dispatch`. All
// overloads of a name share one function object, and CPython reads the method pointer of its
// definition on every call, so changing that pointer once redirects every call of the name.
void use_dispatch(py::handle member) {
  PyObject* function = member.ptr();
  if (PyInstanceMethod_Check(function)) function = PyInstanceMethod_GET_FUNCTION(function);
  if (!PyCFunction_Check(function)) return;
  PyMethodDef* const definition = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
  if (definition->ml_meth == as_method(LibraryDispatch::function())) {
    definition->ml_meth = as_method(&dispatch);
  }
}

}  // namespace

void explain_refused_tensor_arguments(py::module_& module) {
  py::detail::type_info* const tensor_type = py::detail::get_type_info(typeid(autograd::Tensor));
  tensor_type->implicit_conversions.push_back(&note_refused);
  for (const auto& entry : module.attr("__dict__").cast<py::dict>()) {
    const py::handle member = entry.second;
    if (!PyType_Check(member.ptr())) {
      use_dispatch(member);
      continue;
    }
    for (const py::handle method : member.attr("__dict__").attr("values")()) use_dispatch(method);
  }
}

}  // namespace velquor::nn::bindings::python
