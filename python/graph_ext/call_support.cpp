// Errors raised as Python exceptions, and the path argument converters.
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

}  // namespace mivora::graph_ext
