#pragma once
// Makes a bound class visible to Python's cyclic garbage collector. Pass `collectable<Class>()`
// to the constructor of every `pybind11::class_` the module registers.
//
// NOTE [ Collectable cycles ]
// Engine objects keep Python objects alive in ways the collector cannot see on its own: the
// keep-alive references pybind11 stores for an instance (a pool tensor's reference to its tape),
// and the owners an engine object holds for what it points into (a tape's HeldOwners). Two tapes
// that hold each other's results would never be freed. So every bound class is collected: its
// traverse reports the instance's keep-alive references and, when the instance alone owns its
// native object, the owners that object holds; its clear drops the keep-alive references and
// has the native object let its owners go (a tape resets). A native object shared with anything
// else (a tape that is some thread's current tape) reports and clears nothing: it is alive anyway.
// A class whose native object holds owners says so with an overload of `held_owners_of` and of
// `release_held_owners` below, and one whose native object alone owns a tape (a compiled graph)
// also with one of `owned_tape_of`, so that the tape's owners are reported with its own.

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>
#include <typeinfo>

#include "autograd/held_owners.h"
#include "autograd/tape.h"
#include "core/jit_graph.h"
#include "core/loss.h"
#include "core/optimizer.h"

namespace velquor::nn::bindings::python {

// The owners a native object holds, and how it lets them go.
inline const autograd::HeldOwners& held_owners_of(const autograd::Tape& tape) {
  return tape.held_owners();
}
inline void release_held_owners(autograd::Tape& tape) { tape.reset(); }
inline const autograd::HeldOwners& held_owners_of(const core::Loss& loss) {
  return loss.held_owners();
}
inline void release_held_owners(core::Loss& loss) { loss.unbind(); }
inline const autograd::HeldOwners& held_owners_of(const core::Optimizer& optimizer) {
  return optimizer.held_owners();
}
inline void release_held_owners(core::Optimizer& optimizer) { optimizer.unbind(); }
inline const autograd::HeldOwners& held_owners_of(const core::JITGraph& graph) {
  return graph.held_owners();
}
inline void release_held_owners(core::JITGraph& graph) { graph.release_held_owners(); }
// A native object that also alone owns a tape, whose owners it lets go with its own.
inline const autograd::Tape* owned_tape_of(const core::JITGraph& graph) {
  return graph.tape().use_count() == 1 ? graph.tape().get() : nullptr;
}

// Extra set-up a class needs on its type object before it is made ready (the buffer slots).
using TypeSetup = void (*)(PyHeapTypeObject* heap_type);

namespace collectable_detail {

template <class T, class = void>
struct holds_owners : std::false_type {};
template <class T>
struct holds_owners<T, std::void_t<decltype(held_owners_of(std::declval<const T&>()))>>
    : std::true_type {};
template <class T, class = void>
struct owns_tape : std::false_type {};
template <class T>
struct owns_tape<T, std::void_t<decltype(owned_tape_of(std::declval<const T&>()))>>
    : std::true_type {};

int visit_keep_alive(PyObject* self, visitproc visit, void* arg);
void clear_keep_alive(PyObject* self);
int visit_held_owners(const autograd::HeldOwners& owners, visitproc visit, void* arg);

// The native object when this Python object alone owns it, else null. The class's record is
// looked up each time: an interpreter started after another has records of its own (NOTE
// [ Interpreters of one process ] in interpreter_runs.h).
template <class T, class Holder>
T* sole_native_object(PyObject* self) {
  const pybind11::detail::type_info* const type = pybind11::detail::get_type_info(typeid(T));
  auto* const instance = reinterpret_cast<pybind11::detail::instance*>(self);
  const pybind11::detail::value_and_holder slot = native_slot(instance, type);
  if (slot.vh == nullptr || !slot.value_ptr() || !slot.holder_constructed()) return nullptr;
  const Holder& holder = slot.template holder<Holder>();
  if constexpr (std::is_same_v<Holder, std::shared_ptr<T>>) {
    if (holder.use_count() != 1) return nullptr;
  }
  return holder.get();
}

template <class T, class Holder>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (const int status = visit_keep_alive(self, visit, arg)) return status;
  if constexpr (holds_owners<T>::value) {
    if (const T* native = sole_native_object<T, Holder>(self)) {
      if (const int status = visit_held_owners(held_owners_of(*native), visit, arg)) return status;
      if constexpr (owns_tape<T>::value) {
        if (const autograd::Tape* tape = owned_tape_of(*native)) {
          return visit_held_owners(tape->held_owners(), visit, arg);
        }
      }
    }
  }
  return 0;
}

template <class T, class Holder>
int clear(PyObject* self) {
  if constexpr (holds_owners<T>::value) {
    if (T* native = sole_native_object<T, Holder>(self)) release_held_owners(*native);
  }
  clear_keep_alive(self);
  return 0;
}

}  // namespace collectable_detail

template <class Class>
pybind11::custom_type_setup collectable(TypeSetup extra = nullptr) {
  using T = typename Class::type;
  using Holder = typename Class::holder_type;
  return pybind11::custom_type_setup([extra](PyHeapTypeObject* heap_type) {
    PyTypeObject* const type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &collectable_detail::traverse<T, Holder>;
    type->tp_clear = &collectable_detail::clear<T, Holder>;
    if (extra != nullptr) extra(heap_type);
  });
}

}  // namespace velquor::nn::bindings::python
