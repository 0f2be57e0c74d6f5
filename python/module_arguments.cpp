// Argument matching and conversion for the module functions, with the exact
// TypeError and OverflowError texts, and the text signatures.
#include "python/module_arguments.h"

#include <cstring>
#include <vector>

namespace mivora::py {
namespace {

// A failure to read the qualified name falls back to tp_name and is cleared. Building an error
// message therefore never leaves a stray exception behind.
std::string type_qualname(PyObject* obj) {
    PyObject* qualname = PyType_GetQualName(Py_TYPE(obj));
    if (!qualname) {
        PyErr_Clear();
        return Py_TYPE(obj)->tp_name;
    }
    const char* text = PyUnicode_AsUTF8(qualname);
    std::string out = text ? text : Py_TYPE(obj)->tp_name;
    if (!text) PyErr_Clear();
    Py_DECREF(qualname);
    return out;
}

// For example, 3 passed where str is expected gives "'int' object cannot be converted to 'str'".
void raise_cannot_convert(PyObject* obj, const char* target) {
    const std::string message = "'" + type_qualname(obj) + "' object cannot be converted to '" + target + "'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

// A TypeError raised while converting a parameter is re-raised with the
// parameter's name in front; its cause carries over. Other errors pass.
void name_the_argument(const char* name) {
    // PyErr_GetRaisedException takes the exception out of the thread state, so each branch must
    // put it back or release it. Py_IS_TYPE matches TypeError exactly, so its subclasses pass
    // unchanged.
    PyObject* raised = PyErr_GetRaisedException();
    if (!raised) return;
    if (!Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        PyErr_SetRaisedException(raised);
        return;
    }
    PyObject* inner = PyObject_Str(raised);
    // If building the new exception fails, the original is dropped. The error from the failing
    // call is then what the caller sees.
    if (!inner) {
        Py_DECREF(raised);
        return;
    }
    PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, inner);
    Py_DECREF(inner);
    if (!message) {
        Py_DECREF(raised);
        return;
    }
    PyObject* renamed = PyObject_CallOneArg(PyExc_TypeError, message);
    Py_DECREF(message);
    if (!renamed) {
        Py_DECREF(raised);
        return;
    }
    // Only the cause carries over; the original's context and traceback are not copied to the new
    // exception.
    if (PyObject* cause = PyException_GetCause(raised)) PyException_SetCause(renamed, cause);  // steals
    Py_DECREF(raised);
    PyErr_SetRaisedException(renamed);
}

// Names are joined the way Python's own messages do it: 'a' alone; 'a' and 'b' for two; 'a', 'b',
// and 'c' for three or more.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

}  // namespace

// Counting stops at the first parameter with a default, which relies on the required ones coming
// first. For trace_fan(db_path, function_name, direction=..., depth=3) it gives 2.
std::size_t Signature::required() const {
    std::size_t count = 0;
    while (count < params.size() && !params[count].default_text) ++count;
    return count;
}

// Defaults are inserted verbatim, so default_text must already be written as Python source.
std::string Signature::text_signature() const {
    std::string out = function;
    out += '(';
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ", ";
        out += params[i].name;
        if (params[i].default_text) {
            out += '=';
            out += params[i].default_text;
        }
    }
    out += ")\n--\n\n";
    return out;
}

bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots) {
    const std::size_t n = sig.params.size();
    const std::size_t required = sig.required();
    const auto given = static_cast<std::size_t>(nargs);
    // Slots are cleared first so that a null slot later means "not given".
    for (std::size_t i = 0; i < n; ++i) slots[i] = nullptr;
    // For example, with 3 required of 4 parameters and 5 given, the message is "takes from 3 to 4
    // positional arguments but 5 were given".
    if (given > n) {
        const char* was = given == 1 ? "was" : "were";
        if (required == n)
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu %s given", sig.function, n,
                         given, was);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu %s given",
                         sig.function, required, n, given, was);
        return false;
    }
    for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
    // Under the vectorcall convention, keyword values follow the positional ones in args, so the
    // k-th keyword's value is args[nargs + k].
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(keyword, &len);
        if (!text) return false;
        const std::string_view name(text, static_cast<std::size_t>(len));
        std::size_t index = n;
        for (std::size_t i = 0; i < n; ++i)
            if (name == sig.params[i].name) index = i;
        if (index == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, keyword);
            return false;
        }
        // The slot is already filled either by a positional argument or by an earlier keyword of
        // the same name.
        if (slots[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", sig.function, keyword);
            return false;
        }
        slots[index] = args[nargs + k];
    }
    // Only the required prefix is checked. Optional parameters that were not given stay nullptr,
    // and the callers apply their defaults. Missing both of trace_fan's required parameters gives
    // "missing 2 required positional arguments: 'db_path' and 'function_name'".
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < required; ++i)
        if (!slots[i]) missing.push_back(sig.params[i].name);
    if (!missing.empty()) {
        const std::string list = quoted_list(missing);
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s", sig.function, missing.size(),
                     missing.size() == 1 ? "argument" : "arguments", list.c_str());
        return false;
    }
    return true;
}

// PyUnicode_Check also accepts str subclasses. Keeping the UTF-8 length preserves embedded NUL
// characters, which to_path relies on to find them.
std::optional<std::string> to_text(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) {
        raise_cannot_convert(obj, "str");
        name_the_argument(name);
        return std::nullopt;
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
    // Encoding fails with UnicodeEncodeError (for example, on a lone surrogate). That is not a
    // TypeError, so name_the_argument leaves it as it is.
    if (!text) {
        name_the_argument(name);
        return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(len));
}

std::optional<std::string> to_path(PyObject* obj, const char* name) {
    auto text = to_text(obj, name);
    if (text && text->find('\0') != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "argument '%s': embedded null character in path", name);
        return std::nullopt;
    }
    return text;
}

// PyLong_AsLong also accepts objects with __index__, including True (read as 1). A non-integer's
// TypeError gets the argument's name. A value too large for long raises OverflowError from the
// call itself, and it passes through unrenamed.
std::optional<std::uint32_t> to_u32(PyObject* obj, const char* name) {
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) {
        name_the_argument(name);
        return std::nullopt;
    }
    // A negative value such as -1 passes the error check because no exception is set. It is
    // refused here with an OverflowError that does not name the argument.
    if (value < 0 || static_cast<unsigned long>(value) > 4294967295UL) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Only a Python bool, or a type named bool_ or bool whose __module__ is numpy, is accepted. An int
// such as 1 is a TypeError.
std::optional<bool> to_bool(PyObject* obj, const char* name) {
    if (PyBool_Check(obj)) return obj == Py_True;
    PyTypeObject* type = Py_TYPE(obj);
    bool is_numpy_bool = false;
    if (PyObject* type_name = PyType_GetName(type)) {
        const char* text = PyUnicode_AsUTF8(type_name);
        const bool name_fits = text && (std::strcmp(text, "bool_") == 0 || std::strcmp(text, "bool") == 0);
        Py_DECREF(type_name);
        if (name_fits) {
            if (PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__")) {
                const char* module_text = PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
                is_numpy_bool = module_text && std::strcmp(module_text, "numpy") == 0;
                Py_DECREF(module);
            }
        }
    }
    // This discards any error left by the name or __module__ lookups, so a failed probe simply
    // means "not numpy's bool".
    PyErr_Clear();
    if (is_numpy_bool && type->tp_as_number && type->tp_as_number->nb_bool) {
        const int truth = type->tp_as_number->nb_bool(obj);
        if (truth < 0) {
            name_the_argument(name);
            return std::nullopt;
        }
        return truth != 0;
    }
    raise_cannot_convert(obj, "bool");
    name_the_argument(name);
    return std::nullopt;
}

}  // namespace mivora::py
