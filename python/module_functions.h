// The fourteen module functions (fast-call with keywords) and their table.
#pragma once

#include <span>

#include "python/module_arguments.h"

namespace mivora::py {

#define MIVORA_DECLARE(name) PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
MIVORA_DECLARE(index_repository);
MIVORA_DECLARE(search_nodes);
MIVORA_DECLARE(trace_path);
MIVORA_DECLARE(trace_fan);
MIVORA_DECLARE(trace_fan_with_body);
MIVORA_DECLARE(get_snippet);
MIVORA_DECLARE(get_architecture);
MIVORA_DECLARE(search_code);
MIVORA_DECLARE(detect_changes);
MIVORA_DECLARE(index_status);
MIVORA_DECLARE(delete_project);
MIVORA_DECLARE(list_projects);
MIVORA_DECLARE(get_graph_schema);
MIVORA_DECLARE(manage_adr);
#undef MIVORA_DECLARE

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct ModuleFunction {
    const Signature& signature;
    FastFunction function;
};

// Every module function, in the order of the module's __all__.
std::span<const ModuleFunction> module_functions();

// The exception class for broken internal invariants (derives from
// BaseException). Borrowed reference; created on first use.
PyObject* internal_fault_type();

}  // namespace mivora::py
