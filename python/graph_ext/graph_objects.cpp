// The graph records as Python dicts, built field by field in the order of the
// module's JSON documents, so that the two read alike.
#include "python/graph_ext/graph_objects.h"

#include <cmath>

namespace mivora::graph_ext {
namespace {

// Sets dict[key] = value; false (with the exception set) when value is
// missing or the dict refused it.
bool put(PyObject* dict, const char* key, PyRef value) {
    // Takes value by value, so the PyRef drops its own reference on return while the dict keeps
    // one; when value is null, the exception left by whatever failed to build it stays set for the
    // caller.
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef none() { return PyRef(Py_NewRef(Py_None)); }

PyRef number(std::uint64_t value) { return PyRef(PyLong_FromUnsignedLongLong(value)); }

// An absent text becomes None rather than "", so a missing file_path stays distinct from an empty
// one.
PyRef optional_text(const std::optional<std::string>& text) { return text ? text_object(*text) : none(); }

// Keys and values go in the order Properties iterates. On the first failure, its PyRef frees the
// half-filled dict and the exception stays set.
PyRef properties_object(const Properties& properties) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : properties) {
        PyRef key_object = text_object(key);
        PyRef value_object = text_object(value);
        if (!key_object || !value_object || PyDict_SetItem(dict.get(), key_object.get(), value_object.get()) != 0)
            return nullptr;
    }
    return dict;
}

// A list of one object per item, or nothing.
template <class Items, class Make>
PyRef list_of(const Items& items, Make make) {
    // The list is created at full length with empty slots. An early return frees it, which is
    // allowed because a list's empty slots are skipped when it is freed.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    if (!list) return nullptr;
    Py_ssize_t at = 0;
    for (const auto& item : items) {
        PyRef object = make(item);
        if (!object) return nullptr;
        // PyList_SET_ITEM checks no bounds. at stays below the preset length because it rises once
        // per item of items.
        PyList_SET_ITEM(list.get(), at++, object.release());  // steals
    }
    return list;
}

}  // namespace

// The size is passed explicitly, so a view with no terminating zero, or with zero bytes inside, is
// decoded whole.
PyRef text_object(std::string_view text) {
    return PyRef(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef texts_tuple(const std::vector<std::string_view>& texts) {
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyRef text = text_object(texts[i]);
        if (!text) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), text.release());  // steals
    }
    return tuple;
}

// The || chain stops at the first failure, so no later field is built. The label is stored by its
// name, not its number.
PyRef node_object(const Node& node) {
    PyRef dict(PyDict_New());
    if (!dict || !put(dict.get(), "id", number(node.id)) ||
        !put(dict.get(), "label", text_object(label_name(node.label))) ||
        !put(dict.get(), "name", text_object(node.name)) ||
        !put(dict.get(), "qualified_name", text_object(node.qualified_name)) ||
        !put(dict.get(), "file_path", optional_text(node.file_path)) ||
        !put(dict.get(), "line_start", number(node.line_start)) ||
        !put(dict.get(), "line_end", number(node.line_end)) ||
        !put(dict.get(), "properties", properties_object(node.properties)))
        return nullptr;
    return dict;
}

PyRef edge_object(const Edge& edge) {
    // Tested first, so the confidence is read only when one exists. A NaN or infinite value, which
    // JSON cannot carry, becomes None, while 0.75 stays 0.75.
    const bool finite = edge.confidence && std::isfinite(*edge.confidence);
    PyRef dict(PyDict_New());
    if (!dict || !put(dict.get(), "source_id", number(edge.source_id)) ||
        !put(dict.get(), "target_id", number(edge.target_id)) ||
        !put(dict.get(), "edge_type", text_object(edge_type_stored_name(edge.edge_type))) ||
        !put(dict.get(), "confidence", finite ? PyRef(PyFloat_FromDouble(*edge.confidence)) : none()) ||
        !put(dict.get(), "properties", properties_object(edge.properties)))
        return nullptr;
    return dict;
}

PyRef entry_object(const TraceEntry& entry) {
    PyRef dict(PyDict_New());
    // Built before the dict because it needs only the entry. reached_forwards picks "outbound" or
    // "inbound" for an entry reached by an edge; the start entry, which has no edge, gets None
    // here as it does in "edge".
    PyRef direction = entry.edge ? text_object(reached_forwards(entry) ? "outbound" : "inbound") : none();
    if (!dict || !put(dict.get(), "node", node_object(entry.node)) ||
        !put(dict.get(), "edge", entry.edge ? edge_object(*entry.edge) : none()) ||
        !put(dict.get(), "depth", number(entry.depth)) || !put(dict.get(), "direction", std::move(direction)))
        return nullptr;
    // "body" is set only when a body was read, so callers test for the key rather than for None.
    if (entry.body && !put(dict.get(), "body", text_object(*entry.body))) return nullptr;
    return dict;
}

PyRef entries_object(const std::vector<TraceEntry>& entries) { return list_of(entries, entry_object); }

PyRef candidate_object(const NameCandidate& candidate) {
    PyRef dict(PyDict_New());
    if (!dict || !put(dict.get(), "qualified_name", text_object(candidate.qualified_name)) ||
        !put(dict.get(), "label", text_object(label_name(candidate.label))) ||
        !put(dict.get(), "file_path", optional_text(candidate.file_path)) ||
        !put(dict.get(), "line_start", number(candidate.line_start)))
        return nullptr;
    return dict;
}

PyRef left_out_object(const LeftOut& left_out) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t i = 0; i < kEdgeTypeCount; ++i) {
        // Types with a zero count are skipped: counts of 0, 3, 0 give a dict with one key, the
        // stored name of discriminant 1.
        if (left_out.by_type[i] == 0) continue;
        // Copied into a std::string so that c_str hands PyDict_SetItemString a terminated key.
        const std::string name(edge_type_stored_name(static_cast<EdgeType>(i)));
        if (!put(dict.get(), name.c_str(), number(left_out.by_type[i]))) return nullptr;
    }
    return dict;
}

PyRef traversal_object(const Traversal& traversal) {
    PyRef dict(PyDict_New());
    // "truncated" follows from more alone: more = 3 gives True and more = 0 gives False.
    // "below_confidence" is the one left-out count kept apart from the per-type dict.
    if (!dict || !put(dict.get(), "entries", entries_object(traversal.entries)) ||
        !put(dict.get(), "left_out", left_out_object(traversal.left_out)) ||
        !put(dict.get(), "below_confidence", number(traversal.left_out.below_confidence)) ||
        !put(dict.get(), "more", number(traversal.more)) ||
        !put(dict.get(), "truncated", PyRef(PyBool_FromLong(traversal.more > 0))))
        return nullptr;
    return dict;
}

bool set_item(PyObject* dict, const char* key, PyRef value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef index_stats_object(const IndexStats& stats) {
    PyRef dict(PyDict_New());
    if (!dict || !set_item(dict.get(), "project_name", text_object(stats.project_name)) ||
        !set_item(dict.get(), "node_count", PyRef(PyLong_FromUnsignedLongLong(stats.node_count))) ||
        !set_item(dict.get(), "edge_count", PyRef(PyLong_FromUnsignedLongLong(stats.edge_count))) ||
        !set_item(dict.get(), "elapsed_ms", PyRef(PyLong_FromUnsignedLongLong(stats.elapsed_ms))))
        return nullptr;
    // After the counts, "skipped" lists one {"path", "reason"} dict per skipped file, in the order
    // of stats.skipped. PyList_Append takes its own reference, so each row is dropped at the end
    // of its pass.
    PyRef skipped(PyList_New(0));
    if (!skipped) return nullptr;
    for (const SkippedFile& file : stats.skipped) {
        PyRef row(PyDict_New());
        if (!row || !set_item(row.get(), "path", text_object(file.rel_path)) ||
            !set_item(row.get(), "reason", text_object(file.reason)) || PyList_Append(skipped.get(), row.get()) != 0)
            return nullptr;
    }
    if (PyDict_SetItemString(dict.get(), "skipped", skipped.get()) != 0) return nullptr;
    return dict;
}

}  // namespace mivora::graph_ext
