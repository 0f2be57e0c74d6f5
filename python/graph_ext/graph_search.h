// The node search of mivora._graph: search_nodes_ranked, and the conversion
// of the search keywords that it shares with search_projects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "query/search.h"

namespace mivora::graph_ext {

// The objects of the search keywords as PyArg_ParseTupleAndKeywords leaves
// them: nullptr where not given.
struct SearchArguments {
    PyObject* query = nullptr;
    PyObject* label = nullptr;
    PyObject* limit = nullptr;
    PyObject* name_pattern = nullptr;
    PyObject* max_degree = nullptr;
    int exclude_entry_points = 0;
    PyObject* relationship = nullptr;
};

// The SearchQuery the arguments stand for; false with an exception set when
// one is of the wrong type or names no label or edge type.
bool search_query_from(const SearchArguments& given, SearchQuery& query);

// None leaves out unset; else a whole number from 0 to max (bool refused);
// false with an exception set.
bool optional_count(PyObject* object, const char* what, std::uint64_t max, std::optional<std::uint64_t>& out);

// The method table, ended by a null entry.
PyMethodDef* search_methods();

}  // namespace mivora::graph_ext
