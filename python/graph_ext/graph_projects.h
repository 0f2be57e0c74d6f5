// The functions of mivora._graph that work on many projects: the search of
// several databases at once, and an index run with a chosen number of
// parsing threads for batches that run several at once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mivora::graph_ext {

// The method table, ended by a null entry.
PyMethodDef* project_methods();

}  // namespace mivora::graph_ext
