// The extension module mivora._graph: the package's own access to the graph
// rules in C++ (names, traversals, whole-graph reads), returning Python
// objects directly. Its initialisation is here; the functions are in
// graph_functions.cpp, and those over many projects in graph_projects.cpp.
#include <vector>

#include "python/graph_ext/call_support.h"
#include "python/graph_ext/graph_functions.h"
#include "python/graph_ext/graph_projects.h"
#include "python/graph_ext/graph_search.h"
#include "python/graph_ext/index_cache.h"

namespace {

// The method tables of every file, joined into one, ended by a null entry.
PyMethodDef* all_methods() {
    static std::vector<PyMethodDef> joined = [] {
        std::vector<PyMethodDef> methods;
        for (PyMethodDef* table : {mivora::graph_ext::graph_methods(), mivora::graph_ext::search_methods(),
                                    mivora::graph_ext::project_methods()})
            for (PyMethodDef* method = table; method->ml_name; ++method) methods.push_back(*method);
        methods.push_back({nullptr, nullptr, 0, nullptr});
        return methods;
    }();
    return joined.data();
}

PyModuleDef kGraphModule = {
    PyModuleDef_HEAD_INIT,
    "mivora._graph",
    "The graph rules of mivora in C++, for the package's tools and for scripts: label and edge type names, "
    "the project-name rule, name resolution, filtered traversals, whole-graph reads, the search of many "
    "projects at once, and index runs that parse only what changed.",
    -1,  // state in globals: one interpreter
    nullptr,  // all_methods(), set at initialisation
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__graph(void) {
    kGraphModule.m_methods = all_methods();
    PyObject* module = PyModule_Create(&kGraphModule);
    if (!module) return nullptr;
    if (!mivora::graph_ext::add_graph_names(module) || !mivora::graph_ext::add_index_cache_type(module) ||
        !mivora::graph_ext::register_exit_hook()) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
