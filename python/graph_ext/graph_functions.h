// The functions of mivora._graph, its exception classes and constants. Each
// function converts its arguments, runs the C++ work with the interpreter
// lock released, and builds its Python result with the lock held again.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace mivora::graph_ext {

// The method table, ended by a null entry.
PyMethodDef* graph_methods();

// Whether a regular file lies at db_path; false with FileNotFoundError set
// when none does. Reads never create a database.
bool require_database(const std::string& db_path);

// Adds UnknownName, AmbiguousName, DEFAULT_EDGES and CACHE_DIR to module.
// False with an exception set.
bool add_graph_names(PyObject* module);

}  // namespace mivora::graph_ext
