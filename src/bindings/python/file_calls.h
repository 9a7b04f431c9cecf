#pragma once
// `file_call_without_gil(body)`: runs `body`, an engine call that reads or writes files, with the
// GIL released, as `without_gil` does, and with the signal check of the training loops
// (SignalHandlerCheck, NOTE [ Signals during a native loop ] in gil.h) as the wait check of its
// waits for a lease (core/files/wait_check.h). So Ctrl-C ends such a wait in the main thread
// with KeyboardInterrupt, and a lease holder of this interpreter, whose SIGIO handler lets go,
// gets to run it while the call waits.

#include "bindings/python/gil.h"
#include "core/files/wait_check.h"

namespace velquor::nn::bindings::python {

template <class Body>
void file_call_without_gil(Body&& body) {
  const core::files::WaitCheck check{SignalHandlerCheck()};
  without_gil(body);
}

}  // namespace velquor::nn::bindings::python
