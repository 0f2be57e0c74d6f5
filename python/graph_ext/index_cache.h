// mivora._graph.IndexCache: index runs that keep each file's extraction in
// memory between runs, for the package's long-lived processes (the watcher,
// the MCP server's index worker), so that a refresh parses only what changed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mivora::graph_ext {

// Adds the type IndexCache to module. False with an exception set.
bool add_index_cache_type(PyObject* module);

}  // namespace mivora::graph_ext
