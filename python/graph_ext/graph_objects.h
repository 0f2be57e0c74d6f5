// The Python objects of mivora._graph: owned references, and the graph
// records (nodes, edges, trace entries, name candidates, left-out counts) as
// dicts of plain values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string_view>
#include <vector>

#include "graph/graph.h"
#include "pipeline/index_pipeline.h"
#include "query/name_match.h"
#include "query/trace.h"
#include "query/traverse.h"

namespace mivora::graph_ext {

struct DecRef {
    void operator()(PyObject* object) const { Py_XDECREF(object); }
};
// One strong reference, released at the end of its scope.
using PyRef = std::unique_ptr<PyObject, DecRef>;

// Each returns nothing with a Python exception set when it could not be
// built. Texts that are not UTF-8 (a damaged database) show U+FFFD.
PyRef text_object(std::string_view text);
PyRef texts_tuple(const std::vector<std::string_view>& texts);
PyRef node_object(const Node& node);
// edge_type by its stored name ("CALLS"); a confidence that is absent or
// not finite is None, as in the module's documents.
PyRef edge_object(const Edge& edge);
// {"node", "edge" (None for the start), "depth", "direction" ("outbound",
// "inbound", None for the start)}, and "body" when one was read.
PyRef entry_object(const TraceEntry& entry);
PyRef entries_object(const std::vector<TraceEntry>& entries);
PyRef candidate_object(const NameCandidate& candidate);
// {stored type name: count} for the types with any, in discriminant order.
PyRef left_out_object(const LeftOut& left_out);
PyRef traversal_object(const Traversal& traversal);
// {"project_name", "node_count", "edge_count", "elapsed_ms"}: the fields of
// the module's document of an index run.
PyRef index_stats_object(const IndexStats& stats);

// dict[key] = value; false (with the exception) when value is nothing or
// the item cannot be set.
bool set_item(PyObject* dict, const char* key, PyRef value);

}  // namespace mivora::graph_ext
