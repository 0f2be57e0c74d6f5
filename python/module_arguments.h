// Argument matching and conversion for the module functions: the exact
// TypeError and OverflowError behaviour callers see.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mivora::py {

struct Signature {
    const char* function;                  // "trace_fan"
    std::span<const char* const> params;   // parameter names, in order
    std::size_t required;                  // leading parameters that must be given
};

// Fills slots (one per parameter; nullptr when not given, borrowed
// references otherwise). Returns false with a TypeError set on a mismatch.
bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots);

// Conversions by kind. Each returns nothing with a Python exception set;
// a TypeError is renamed "argument '{name}': {message}".
std::optional<std::string> to_text(PyObject* obj, const char* name);
// Text that names a file: as to_text, and a NUL byte (which the system calls
// would take as the end of the path) is a ValueError naming the argument.
std::optional<std::string> to_path(PyObject* obj, const char* name);
std::optional<std::uint32_t> to_u32(PyObject* obj, const char* name);
std::optional<bool> to_bool(PyObject* obj, const char* name);

}  // namespace mivora::py
