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

struct Parameter {
    const char* name;
    const char* default_text = nullptr;  // as the text signature shows it; none: required
};

// A module function's parameters, written once: the argument matching, the
// text signature (and from it inspect.signature) are derived from it.
struct Signature {
    const char* function;               // "trace_fan"
    std::span<const Parameter> params;  // in order; the required ones first

    std::size_t required() const;
    // "trace_fan(db_path, function_name, direction=\"both\", depth=3)\n--\n\n",
    // the form the interpreter reads __text_signature__ from.
    std::string text_signature() const;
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
