#pragma once
// How the engine's exceptions reach Python.
//
// Each standard exception becomes the Python exception the binding library gives its type:
// std::invalid_argument, std::domain_error, std::length_error and std::range_error ValueError,
// std::out_of_range IndexError, std::overflow_error OverflowError, std::bad_alloc MemoryError,
// any other RuntimeError. Its message is decoded as UTF-8 with every byte that is not UTF-8 shown
// as \xNN: a message may end with a path given as bytes, which the library's own strict decoding
// would turn into a UnicodeDecodeError in place of the engine's error. Python errors carried
// through native code, the library's own typed errors and exceptions that carry a nested one are
// translated by the library as before.

namespace velquor::nn::bindings::python {

// Registers the translation for the module being initialised; called once, by its exec step.
void register_exception_translation();

}  // namespace velquor::nn::bindings::python
