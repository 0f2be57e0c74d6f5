// The extension module mivora_py: its function table, initialisation and the
// boundary between Python objects and the core's Result values.
#include "python/module_functions.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace mivora::py {
namespace {

constexpr const char* kVersion = MIVORA_VERSION;  // from project() in CMakeLists.txt

// The method table and the text signatures it points to, built once from
// the functions' signatures; the module keeps pointers into both. Nothing,
// with MemoryError set, when they could not be built.
PyMethodDef* method_table() {
    static std::vector<std::string> docs;
    static std::vector<PyMethodDef> table;
    if (!table.empty()) return table.data();
    try {
        const auto functions = module_functions();
        docs.reserve(functions.size());
        for (const ModuleFunction& entry : functions) docs.push_back(entry.signature.text_signature());
        table.reserve(functions.size() + 1);
        for (std::size_t i = 0; i < functions.size(); ++i)
            table.push_back({functions[i].signature.function,
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(functions[i].function)),
                             METH_FASTCALL | METH_KEYWORDS, docs[i].c_str()});
        table.push_back({nullptr, nullptr, 0, nullptr});
    } catch (const std::bad_alloc&) {
        table.clear();
        docs.clear();
        PyErr_NoMemory();
        return nullptr;
    }
    return table.data();
}

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "mivora_py",
    "",
    0,  // not -1: a re-import calls the init function again, which hands back the first module
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module is created once per process, in the interpreter that first
// imports it; re-imports there get the same object.
PyObject* g_module = nullptr;
std::int64_t g_interpreter_id = -1;

PyObject* create_module() {
    PyObject* module = PyModule_Create(&kModuleDef);
    if (!module) return nullptr;
    PyObject* all = PyList_New(0);
    PyMethodDef* functions = method_table();
    bool ok = all && functions && PyModule_AddStringConstant(module, "__version__", kVersion) == 0 &&
              PyModule_AddFunctions(module, functions) == 0;
    PyObject* version_name = ok ? PyUnicode_FromString("__version__") : nullptr;
    ok = ok && version_name && PyList_Append(all, version_name) == 0;
    Py_XDECREF(version_name);
    for (PyMethodDef* def = functions; ok && def->ml_name; ++def) {
        PyObject* name = PyUnicode_FromString(def->ml_name);
        ok = name && PyList_Append(all, name) == 0;
        Py_XDECREF(name);
    }
    PyObject* fault = ok ? internal_fault_type() : nullptr;
    ok = ok && fault && PyModule_AddObjectRef(module, "InternalFault", fault) == 0 &&
         PyModule_AddObjectRef(module, "__all__", all) == 0;
    Py_XDECREF(all);
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace
}  // namespace mivora::py

PyMODINIT_FUNC PyInit_mivora_py(void) {
    using namespace mivora::py;
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_module) {
        if (interpreter != g_interpreter_id) {
            PyErr_SetString(PyExc_ImportError,
                            "mivora_py can only be imported into the interpreter that first loaded it");
            return nullptr;
        }
        return Py_NewRef(g_module);
    }
    if (interpreter != 0) {
        PyErr_SetString(PyExc_ImportError, "mivora_py does not support sub-interpreters");
        return nullptr;
    }
    PyObject* module = create_module();
    if (!module) return nullptr;
    g_module = Py_NewRef(module);
    g_interpreter_id = interpreter;
    return module;
}
