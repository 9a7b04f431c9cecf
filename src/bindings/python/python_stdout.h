#pragma once
// Progress lines written through Python's `sys.stdout`, so that they go wherever Python's own
// output goes (a `contextlib.redirect_stdout`, a notebook cell, a logger that replaces
// `sys.stdout`) and in the same order.
//
// Each line takes the GIL (a daemon thread that the finalizing interpreter ends there is parked,
// NOTE [ Taking the GIL back ] in gil.h), looks `sys.stdout` up anew, and calls its `write` with
// the line and then its `flush` where it has one: a stream without `flush`, which `print` does not
// need either, gets its lines all the same. When `sys.stdout` is None or missing (as under
// pythonw), the line is dropped, as `print` drops it. What `write` or `flush` raises (or a missing
// `write`'s AttributeError) ends the loop with that exception, as Ctrl-C does (NOTE [ Stopping a
// loop ] in core/jit_graph.h).

#include "core/progress_output.h"

namespace velquor::nn::bindings::python {

// The output for a loop about to run without the GIL.
core::ProgressOutput python_stdout_progress();

}  // namespace velquor::nn::bindings::python
