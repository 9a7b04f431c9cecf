#pragma once
// `without_gil(body)`: runs `body` with the GIL released, for the calls that release it.
//
// NOTE [ Taking the GIL back ]
// Once the interpreter is finalizing, CPython ends a daemon thread that asks for the GIL by
// unwinding its stack. An unwind that meets a destructor or another noexcept frame aborts the
// whole process, so the GIL is taken back in ordinary code, never in a destructor, and that
// unwind is let through wherever the engine catches exceptions. The same goes for anything that
// may run without the GIL and would need it: it does without (python_owners.h) instead of taking it.

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velquor::nn::bindings {

template <class Body>
auto without_gil(Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  std::exception_ptr failure;
  PyThreadState* const thread_state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<Result>) {
      body();
    } else {
      result.emplace(body());
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: it never comes back to Python
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(thread_state);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace velquor::nn::bindings
