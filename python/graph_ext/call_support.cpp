// Errors raised as Python exceptions, and the path and text argument converters.
#include "python/graph_ext/call_support.h"

#include "python/graph_ext/graph_objects.h"

namespace mivora::graph_ext {

void raise_text(PyObject* type, std::string_view message) {
    if (PyRef text = text_object(message)) PyErr_SetObject(type, text.get());
}

PyObject* raise_core_error(const CoreError& error) {
    if (error.kind == ErrorKind::Interrupted) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    raise_text(PyExc_RuntimeError, error.message());
    return nullptr;
}

int path_converter(PyObject* object, void* out) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(object, &bytes)) return 0;
    PyRef owned(bytes);
    *static_cast<std::string*>(out) =
        std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    return 1;
}

int optional_path_converter(PyObject* object, void* out) {
    auto& path = *static_cast<std::optional<std::string>*>(out);
    if (object == Py_None) return 1;
    path.emplace();
    return path_converter(object, &*path);
}

int text_converter(PyObject* object, std::string& out, const char* what) {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, not %.100s", what, Py_TYPE(object)->tp_name);
        return 0;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) return 0;
    out.assign(text, static_cast<std::size_t>(size));
    return 1;
}

}  // namespace mivora::graph_ext
