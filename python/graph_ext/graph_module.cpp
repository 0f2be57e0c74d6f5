// The extension module mivora._graph: the package's own access to the graph
// rules in C++ (names, traversals, whole-graph reads), returning Python
// objects directly. Its initialisation is here; the functions are in
// graph_functions.cpp.
#include "python/graph_ext/graph_functions.h"
#include "python/graph_ext/index_cache.h"

namespace {

PyModuleDef kGraphModule = {
    PyModuleDef_HEAD_INIT,
    "mivora._graph",
    "The graph rules of mivora in C++, for the package's tools and for scripts: label and edge type names, "
    "the project-name rule, name resolution, filtered traversals, whole-graph reads, and index runs that parse only what changed.",
    -1,  // state in globals: one interpreter
    mivora::graph_ext::graph_methods(),
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__graph(void) {
    PyObject* module = PyModule_Create(&kGraphModule);
    if (!module) return nullptr;
    if (!mivora::graph_ext::add_graph_names(module) || !mivora::graph_ext::add_index_cache_type(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
