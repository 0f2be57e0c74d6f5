// The extension module mivora_py: its function table, initialisation and the
// boundary between Python objects and the core's Result values.
#include "python/module_functions.h"

#include <cstdio>
#include <cstdlib>

namespace mivora::py {
namespace {

constexpr const char* kVersion = "0.1.20";

#define MIVORA_FN(name, signature)                                                                      \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(name)), METH_FASTCALL | METH_KEYWORDS, \
     signature "\n--\n\n"}

PyMethodDef kFunctions[] = {
    MIVORA_FN(index_repository, "index_repository(path, mode=\"full\")"),
    MIVORA_FN(search_nodes,
              "search_nodes(db_path, query, label=None, limit=None, name_pattern=None, max_degree=None, "
              "exclude_entry_points=None, relationship=None)"),
    MIVORA_FN(trace_path, "trace_path(db_path, from_qn, to_qn, max_depth=None)"),
    MIVORA_FN(trace_fan, "trace_fan(db_path, function_name, direction=\"both\", depth=3)"),
    MIVORA_FN(trace_fan_with_body,
              "trace_fan_with_body(db_path, function_name, repo_path, direction=\"both\", depth=3, "
              "include_body=False)"),
    MIVORA_FN(get_snippet, "get_snippet(db_path, qualified_name, repo_path, context_lines=None)"),
    MIVORA_FN(get_architecture, "get_architecture(db_path, project)"),
    MIVORA_FN(search_code, "search_code(db_path, repo_path, pattern, limit=None)"),
    MIVORA_FN(detect_changes, "detect_changes(db_path, repo_path)"),
    MIVORA_FN(index_status, "index_status(db_path)"),
    MIVORA_FN(delete_project, "delete_project(db_path)"),
    MIVORA_FN(list_projects, "list_projects(cache_dir)"),
    MIVORA_FN(get_graph_schema, "get_graph_schema(db_path)"),
    MIVORA_FN(manage_adr, "manage_adr(db_path, action, args)"),
    {nullptr, nullptr, 0, nullptr},
};

#undef MIVORA_FN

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
    bool ok = all && PyModule_AddStringConstant(module, "__version__", kVersion) == 0 &&
              PyModule_AddFunctions(module, kFunctions) == 0;
    PyObject* version_name = ok ? PyUnicode_FromString("__version__") : nullptr;
    ok = ok && version_name && PyList_Append(all, version_name) == 0;
    Py_XDECREF(version_name);
    for (PyMethodDef* def = kFunctions; ok && def->ml_name; ++def) {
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
