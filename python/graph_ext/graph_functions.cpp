// The functions of mivora._graph: their argument converters, the name
// errors they raise, and each function's body.
#include "python/graph_ext/graph_functions.h"

#include <sys/stat.h>

#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/index_pipeline.h"
#include "python/graph_ext/call_support.h"
#include "python/graph_ext/graph_objects.h"
#include "query/file_weights.h"
#include "query/graph_counts.h"
#include "query/name_match.h"
#include "query/trace_fan.h"
#include "query/traverse.h"
#include "store/graph_store.h"

namespace mivora::graph_ext {
namespace {

// Created once by add_graph_names and kept for the life of the process; raise_unknown and
// raise_ambiguous raise instances of these.
PyObject* g_unknown_name = nullptr;
PyObject* g_ambiguous_name = nullptr;

// ---------------------------------------------------------------------------
// Name errors

// Raises type(message) with the attributes name, candidates, total and nearest.
PyObject* raise_name_error(PyObject* type, std::string_view name, const std::string& message,
                           const std::vector<NameCandidate>& candidates, std::uint64_t total,
                           const std::vector<std::string>& nearest) {
    // Builds the exception instance first. If creating the text or the instance fails, the failing
    // call's own exception stays set and nullptr is returned.
    PyRef text = text_object(message);
    PyRef error(text ? PyObject_CallOneArg(type, text.get()) : nullptr);
    if (!error) return nullptr;
    PyRef candidate_list(PyList_New(0));
    PyRef nearest_list(PyList_New(0));
    // From here on, any failed allocation or append returns nullptr with that failure's exception
    // set; PyRef releases whatever was built so far.
    if (!candidate_list || !nearest_list) return nullptr;
    for (const NameCandidate& candidate : candidates) {
        PyRef item = candidate_object(candidate);
        if (!item || PyList_Append(candidate_list.get(), item.get()) != 0) return nullptr;
    }
    for (const std::string& near : nearest) {
        PyRef item = text_object(near);
        if (!item || PyList_Append(nearest_list.get(), item.get()) != 0) return nullptr;
    }
    PyRef name_object = text_object(name);
    PyRef total_object(PyLong_FromUnsignedLongLong(total));
    // The checks short-circuit, so the first missing object or failed setattr stops the rest and
    // its exception is the one left set.
    if (!name_object || !total_object || PyObject_SetAttrString(error.get(), "name", name_object.get()) != 0 ||
        PyObject_SetAttrString(error.get(), "candidates", candidate_list.get()) != 0 ||
        PyObject_SetAttrString(error.get(), "total", total_object.get()) != 0 ||
        PyObject_SetAttrString(error.get(), "nearest", nearest_list.get()) != 0)
        return nullptr;
    // Raises the prepared instance itself, so the caller sees the four attributes on the exception
    // it catches.
    PyErr_SetObject(type, error.get());
    return nullptr;
}

// For name "save" with nearest ["saved", "save_all"], the message reads "no node named 'save';
// nearest: saved, save_all". With no nearest names it is only the first clause. candidates is
// empty and total is 0, as the UnknownName docstring states.
PyObject* raise_unknown(std::string_view name, const std::vector<std::string>& nearest) {
    std::string message = "no node named '" + std::string(name) + "'";
    for (std::size_t i = 0; i < nearest.size(); ++i) message += (i == 0 ? "; nearest: " : ", ") + nearest[i];
    return raise_name_error(g_unknown_name, name, message, {}, 0, nearest);
}

// For 12 matches the message reads "'save' is ambiguous: 12 nodes match it". total is the full
// match count and can exceed the number of candidates handed over.
PyObject* raise_ambiguous(std::string_view name, const std::vector<NameCandidate>& candidates, std::uint64_t total) {
    const std::string message =
        "'" + std::string(name) + "' is ambiguous: " + std::to_string(total) + " nodes match it";
    return raise_name_error(g_ambiguous_name, name, message, candidates, total, {});
}

// work(store, interrupt) on the database at db_path, opened for it, without
// the interpreter lock; its Result, or the store's failure to open.
template <class Work>
auto on_store(const std::string& db_path, Work&& work) {
    // The lambda's return type is declared as work's own Result, so the store's open failure
    // converts into it. The store is opened and closed inside the unlocked region, and because it
    // is local to the lambda it is destroyed before the interpreter lock is taken back.
    return without_lock([&](const Interrupt& interrupt) -> decltype(work(std::declval<GraphStore&>(), interrupt)) {
        auto store = open_store(db_path);
        if (!store) return std::unexpected(std::move(store.error()));
        return work(*store, interrupt);
    });
}

// ---------------------------------------------------------------------------
// Argument converters (for the "O&" format unit): 1 on success, 0 with an
// exception set; those for paths and texts are in call_support.h.

int name_converter(PyObject* object, void* out) {
    // The label "a name" gives errors such as "a name must be a str, not int".
    return text_converter(object, *static_cast<std::string*>(out), "a name");
}

// None leaves the caller's optional empty, and only another value makes it hold a string. The
// caller must therefore start with an empty optional.
int optional_name_converter(PyObject* object, void* out) {
    auto& name = *static_cast<std::optional<std::string>*>(out);
    if (object == Py_None) return 1;
    name.emplace();
    return text_converter(object, *name, "a name");
}

// Anything direction_from_name does not recognise comes back as Direction::None and is refused
// with a ValueError quoting the argument's repr.
int direction_converter(PyObject* object, void* out) {
    std::string text;
    if (!text_converter(object, text, "direction")) return 0;
    const Direction direction = direction_from_name(text);
    if (direction == Direction::None) {
        PyErr_Format(PyExc_ValueError, "direction must be 'both', 'outbound' or 'inbound', not %R", object);
        return 0;
    }
    *static_cast<Direction*>(out) = direction;
    return 1;
}

// A whole number from 0 to max; bool is refused, being a yes or no.
std::optional<std::uint64_t> whole_number(PyObject* object, std::uint64_t max, const char* what) {
    // bool is refused separately because it is a subclass of int, so True would otherwise pass as
    // 1.
    if (!PyLong_Check(object) || PyBool_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", what, Py_TYPE(object)->tp_name);
        return std::nullopt;
    }
    int overflow = 0;
    // A value beyond long long sets overflow instead of raising. A result of -1 together with a
    // pending error means the conversion itself failed.
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    // Negative values, overflow and values above max all raise the same ValueError. For example,
    // depth=-1 gives "depth must lie in 0 to 4294967295, not -1", and so does depth=2**70.
    if (overflow != 0 || value < 0 || static_cast<unsigned long long>(value) > max) {
        PyErr_Format(PyExc_ValueError, "%s must lie in 0 to %llu, not %R", what, static_cast<unsigned long long>(max),
                     object);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

int depth_converter(PyObject* object, void* out) {
    // The upper bound is UINT32_MAX, so the narrowing cast below never loses bits.
    const auto value = whole_number(object, UINT32_MAX, "depth");
    if (!value) return 0;
    *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(*value);
    return 1;
}

// None shows every node; so does 0.
int limit_converter(PyObject* object, void* out) {
    // None stores 0, and the traversal reads 0 as "no limit". Any explicit value is capped at
    // INT64_MAX.
    if (object == Py_None) {
        *static_cast<std::uint64_t*>(out) = 0;
        return 1;
    }
    const auto value = whole_number(object, INT64_MAX, "limit");
    if (!value) return 0;
    *static_cast<std::uint64_t*>(out) = *value;
    return 1;
}

// Adds one named type to set, or sets every type for "all". Because "all" overwrites the set, an
// iterable containing "all" anywhere ends with every type.
bool add_edge_type(EdgeTypeSet& set, PyObject* item) {
    std::string name;
    if (!text_converter(item, name, "an edge type")) return false;
    if (name == "all") {
        set = every_edge_type();
        return true;
    }
    // Only stored names such as "CALLS" are accepted here, not record names such as "Calls".
    const auto type = edge_type_from_stored_name(name);
    if (!type) {
        std::string known;
        // The error lists every stored name in discriminant order after "all", e.g. "unknown edge
        // type 'CALL'; known: all, CALLS, ...".
        for (std::size_t i = 0; i < kEdgeTypeCount; ++i)
            known += (i ? ", " : "") + std::string(edge_type_stored_name(static_cast<EdgeType>(i)));
        PyErr_Format(PyExc_ValueError, "unknown edge type %R; known: all, %s", item, known.c_str());
        return false;
    }
    set.set(static_cast<std::size_t>(*type));
    return true;
}

// None: DEFAULT_EDGES; "all" or a stored type name; or an iterable of them.
int edges_converter(PyObject* object, void* out) {
    // None keeps traverse's own default edge set, while every_or_chosen_edges gives None another
    // meaning before calling this.
    auto& set = *static_cast<EdgeTypeSet*>(out);
    if (object == Py_None) {
        set = default_traversal_edges();
        return 1;
    }
    // Clearing first makes the argument replace the caller's preset types rather than add to them,
    // so an empty iterable selects no type.
    set.reset();
    // A str is tested before iteration because it is itself iterable and would otherwise be read
    // one letter at a time.
    if (PyUnicode_Check(object)) return add_edge_type(set, object) ? 1 : 0;
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) return 0;
    // PyIter_Next answers null both at the end and on error, so the check after the loop tells the
    // two apart.
    while (PyRef item{PyIter_Next(iterator.get())})
        if (!add_edge_type(set, item.get())) return 0;
    return PyErr_Occurred() ? 0 : 1;
}

int confidence_converter(PyObject* object, void* out) {
    // PyFloat_AsDouble also accepts ints and objects defining __float__ or __index__. A result of
    // -1.0 is an error only when an exception is pending.
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return 0;
    // NaN, infinities and negatives are refused, and there is no upper bound. Values above every
    // stored confidence simply leave out all CALLS edges.
    if (!std::isfinite(value) || value < 0) {
        PyErr_Format(PyExc_ValueError, "min_confidence must be a number from 0 up, not %R", object);
        return 0;
    }
    *static_cast<double*>(out) = value;
    return 1;
}

// ---------------------------------------------------------------------------
// The functions

PyObject* label_names(PyObject*, PyObject*) {
    std::vector<std::string_view> names;
    // Names are listed from discriminant 0 up, so a label's position in the tuple is its stored
    // value.
    for (std::size_t i = 0; i < kNodeLabelCount; ++i) names.push_back(label_name(static_cast<NodeLabel>(i)));
    return texts_tuple(names).release();
}

PyObject* edge_types(PyObject*, PyObject*) {
    // The tuple is sized up front and filled by index. PyTuple_SET_ITEM takes over each pair's
    // reference, hence the release.
    PyRef pairs(PyTuple_New(kEdgeTypeCount));
    if (!pairs) return nullptr;
    for (std::size_t i = 0; i < kEdgeTypeCount; ++i) {
        const auto type = static_cast<EdgeType>(i);
        PyRef pair = texts_tuple({edge_type_stored_name(type), edge_type_record_name(type)});
        if (!pair) return nullptr;
        PyTuple_SET_ITEM(pairs.get(), static_cast<Py_ssize_t>(i), pair.release());  // steals
    }
    return pairs.release();
}

PyObject* project_name(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", nullptr};
    std::string path;
    // path_converter accepts str, bytes or os.PathLike and hands over the file system's bytes.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:project_name", const_cast<char**>(keywords), path_converter,
                                     &path))
        return nullptr;
    return text_object(project_name_for_path(path)).release();
}

PyObject* database_path(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "project", nullptr};
    std::optional<std::string> path, project;
    // path is positional or keyword, and project is keyword-only after the $.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&$O&:database_path", const_cast<char**>(keywords),
                                     optional_path_converter, &path, optional_name_converter, &project))
        return nullptr;
    // Exactly one of the two must be given. Both or neither raises TypeError.
    if (path.has_value() == project.has_value()) {
        PyErr_SetString(PyExc_TypeError, "database_path() takes a repository path or project=NAME, one of them");
        return nullptr;
    }
    // A project name is used as given; otherwise it is derived from the path exactly as
    // project_name() does.
    return text_object(database_path_for_project(project ? *project : project_name_for_path(*path))).release();
}

PyObject* resolve_name(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"db_path", "name", "project", nullptr};
    std::string db_path, name;
    std::optional<std::string> project;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|O&:resolve_name", const_cast<char**>(keywords),
                                     path_converter, &db_path, name_converter, &name, optional_name_converter,
                                     &project))
        return nullptr;
    // The file is checked before any store work, so a missing path or a directory raises
    // FileNotFoundError naming it.
    if (!require_database(db_path)) return nullptr;
    return guarded([&]() -> PyObject* {
        // The Interrupt is ignored because name resolution takes no signal checks.
        auto resolved = on_store(db_path, [&](GraphStore& store, const Interrupt&) -> Result<NameResolution> {
            return resolve_node_name(store, name, project ? std::optional<std::string_view>(*project) : std::nullopt);
        });
        if (!resolved) return raise_core_error(resolved.error());
        // Found returns the node as a dict and Ambiguous raises AmbiguousName. Unknown leaves the
        // switch and raises UnknownName with the nearest names.
        switch (resolved->outcome) {
            case NameOutcome::Found: return node_object(*resolved->node).release();
            case NameOutcome::Ambiguous: return raise_ambiguous(name, resolved->candidates, resolved->total);
            case NameOutcome::Unknown: break;
        }
        return raise_unknown(name, resolved->nearest);
    });
}

// A walk's result, or the nearest names of a start that is not a node.
template <class Walked>
struct WalkOutcome {
    Walked walked;
    std::optional<std::string> unknown;  // the qualified name that is no node
    std::vector<std::string> nearest;
};

// Fills outcome's unknown and nearest when no node has qualified_name.
Result<bool> is_node(GraphStore& store, const std::string& qualified_name, std::optional<std::string>& unknown,
                     std::vector<std::string>& nearest) {
    // A store failure is passed on. A found node answers true; otherwise the kNearestNames closest
    // names are looked up and recorded, and false is answered.
    auto node = store.get_node(qualified_name);
    if (!node) return std::unexpected(std::move(node.error()));
    if (*node) return true;
    auto near = nearest_node_names(store, qualified_name, kNearestNames);
    if (!near) return std::unexpected(std::move(near.error()));
    unknown = qualified_name;
    nearest = std::move(*near);
    return false;
}

PyObject* traverse(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"db_path", "start", "direction", "depth", "edges", "min_confidence",
                                     "limit", "repo_path", nullptr};
    std::string db_path, start;
    // Defaults are set before parsing because a converter runs only for arguments actually given,
    // so omitted ones keep these values (DEFAULT_EDGES, limit 200).
    TraverseOptions options;
    options.filter.types = default_traversal_edges();
    options.limit = 200;
    std::optional<std::string> repo_path;
    // db_path and start are positional; everything after the $ is keyword-only.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|$O&O&O&O&O&O&:traverse", const_cast<char**>(keywords),
                                     path_converter, &db_path, name_converter, &start, direction_converter,
                                     &options.direction, depth_converter, &options.depth, edges_converter,
                                     &options.filter.types, confidence_converter, &options.filter.min_confidence,
                                     limit_converter, &options.limit, optional_path_converter, &repo_path))
        return nullptr;
    if (!require_database(db_path)) return nullptr;
    return guarded([&]() -> PyObject* {
        using Outcome = WalkOutcome<Traversal>;
        auto outcome = on_store(db_path, [&](GraphStore& store, const Interrupt& interrupt) -> Result<Outcome> {
            Outcome result;
            auto known = is_node(store, start, result.unknown, result.nearest);
            if (!known) return std::unexpected(std::move(known.error()));
            // An unknown start is a successful outcome with unknown set, and the walk is skipped.
            if (!*known) return result;
            // One poll is shared by the walk and by reading the bodies, so both stop on the same
            // signal check.
            InterruptPoll poll(interrupt);
            auto walked = mivora::traverse(store, start, options, poll);
            if (!walked) return std::unexpected(std::move(walked.error()));
            result.walked = std::move(*walked);
            // Bodies are read only when repo_path is given, and attach_bodies answering false is
            // reported as an interruption.
            if (repo_path && !attach_bodies(result.walked.entries, *repo_path, poll))
                return std::unexpected(CoreError::interrupted());
            return result;
        });
        if (!outcome) return raise_core_error(outcome.error());
        // The unknown name is checked before the walk result, because walked is left empty in that
        // case.
        if (outcome->unknown) return raise_unknown(*outcome->unknown, outcome->nearest);
        return traversal_object(outcome->walked).release();
    });
}

PyObject* shortest_path(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"db_path", "from_qn", "to_qn", "max_depth", "edges", "min_confidence", nullptr};
    std::string db_path, from_qn, to_qn;
    // Stays 5 unless max_depth is passed.
    std::uint32_t max_depth = 5;
    EdgeFilter filter;
    filter.types = default_traversal_edges();
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&O&|$O&O&O&:shortest_path", const_cast<char**>(keywords),
                                     path_converter, &db_path, name_converter, &from_qn, name_converter, &to_qn,
                                     depth_converter, &max_depth, edges_converter, &filter.types,
                                     confidence_converter, &filter.min_confidence))
        return nullptr;
    if (!require_database(db_path)) return nullptr;
    return guarded([&]() -> PyObject* {
        using Outcome = WalkOutcome<std::vector<TraceEntry>>;
        auto outcome = on_store(db_path, [&](GraphStore& store, const Interrupt& interrupt) -> Result<Outcome> {
            Outcome result;
            // from_qn is checked before to_qn, so when both are unknown only from_qn is reported.
            for (const std::string* end : {&from_qn, &to_qn}) {
                auto known = is_node(store, *end, result.unknown, result.nearest);
                if (!known) return std::unexpected(std::move(known.error()));
                if (!*known) return result;
            }
            if (from_qn == to_qn) {
                // A person asking for the way from a node to itself means the
                // node, not a cycle back to it.
                auto node = store.get_node(from_qn);
                if (!node) return std::unexpected(std::move(node.error()));
                // The single entry has depth 0 and neither edge nor body. If get_node finds
                // nothing, the entries stay empty.
                if (*node) result.walked.push_back(TraceEntry{std::move(**node), std::nullopt, 0, std::nullopt});
                return result;
            }
            InterruptPoll poll(interrupt);
            auto path = mivora::shortest_path(store, from_qn, to_qn, max_depth, filter, poll);
            if (!path) return std::unexpected(std::move(path.error()));
            result.walked = std::move(*path);
            return result;
        });
        if (!outcome) return raise_core_error(outcome.error());
        if (outcome->unknown) return raise_unknown(*outcome->unknown, outcome->nearest);
        // The answer is a dict holding only "entries", which is an empty list when no path lies
        // within max_depth.
        PyRef dict(PyDict_New());
        PyRef entries = entries_object(outcome->walked);
        if (!dict || !entries || PyDict_SetItemString(dict.get(), "entries", entries.get()) != 0) return nullptr;
        return dict.release();
    });
}

// Every node and edge of the database, read under one lock of it.
struct WholeGraph {
    // Each list is filled only when read_whole is asked for that part; otherwise it stays empty.
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

// None: every edge type; else as edges_converter.
int every_or_chosen_edges(PyObject* object, void* out) {
    // None selects every edge type here, unlike traverse and shortest_path, where None means
    // DEFAULT_EDGES.
    if (object != Py_None) return edges_converter(object, out);
    *static_cast<EdgeTypeSet*>(out) = every_edge_type();
    return 1;
}

// format names db_path, and edges (None: every type) when edges is read.
PyObject* read_whole(PyObject* args, PyObject* kwargs, const char* format, bool nodes, bool edges) {
    // The keyword list matches the format: iter_nodes takes only db_path, while iter_edges and
    // read_graph also take a keyword-only edges.
    static const char* node_keywords[] = {"db_path", nullptr};
    static const char* edge_keywords[] = {"db_path", "edges", nullptr};
    std::string db_path;
    // Preset so that calls reading only nodes, or omitting edges, filter out nothing.
    EdgeTypeSet types = every_edge_type();
    if (!(edges ? PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(edge_keywords),
                                              path_converter, &db_path, every_or_chosen_edges, &types)
                : PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(node_keywords),
                                              path_converter, &db_path)))
        return nullptr;
    if (!require_database(db_path)) return nullptr;
    return guarded([&]() -> PyObject* {
        // Nodes and edges are read from the same opened store within one call, which is how
        // read_graph gives one state of the database.
        auto graph = on_store(db_path, [&](GraphStore& store, const Interrupt&) -> Result<WholeGraph> {
            WholeGraph whole;
            if (nodes) {
                auto all = store.all_nodes();
                if (!all) return std::unexpected(std::move(all.error()));
                whole.nodes = std::move(*all);
            }
            if (edges) {
                auto all = store.all_edges();
                if (!all) return std::unexpected(std::move(all.error()));
                whole.edges = std::move(*all);
            }
            return whole;
        });
        if (!graph) return raise_core_error(graph.error());
        // A list exists only for a requested part. A failed PyList_New is caught by the null check
        // inside the loops.
        PyRef node_list = nodes ? PyRef(PyList_New(0)) : nullptr;
        PyRef edge_list = edges ? PyRef(PyList_New(0)) : nullptr;
        for (const Node& node : graph->nodes) {
            PyRef item = node_object(node);
            if (!node_list || !item || PyList_Append(node_list.get(), item.get()) != 0) return nullptr;
        }
        for (const Edge& edge : graph->edges) {
            // Edges are filtered by type here, while building the Python objects. With
            // edges="CALLS" only CALLS edges reach the list.
            if (!types.test(static_cast<std::size_t>(edge.edge_type))) continue;
            PyRef item = edge_object(edge);
            if (!edge_list || !item || PyList_Append(edge_list.get(), item.get()) != 0) return nullptr;
        }
        // Both parts give the tuple (nodes, edges); one part gives its list alone.
        if (nodes && edges) return PyTuple_Pack(2, node_list.get(), edge_list.get());
        return (nodes ? node_list : edge_list).release();
    });
}

PyObject* iter_nodes(PyObject*, PyObject* args, PyObject* kwargs) {
    // Nodes only, with db_path as the sole argument.
    return read_whole(args, kwargs, "O&:iter_nodes", true, false);
}

PyObject* iter_edges(PyObject*, PyObject* args, PyObject* kwargs) {
    // Edges only; edges may narrow the types.
    return read_whole(args, kwargs, "O&|$O&:iter_edges", false, true);
}

PyObject* read_graph(PyObject*, PyObject* args, PyObject* kwargs) {
    // Both parts from a single store read.
    return read_whole(args, kwargs, "O&|$O&:read_graph", true, true);
}

PyObject* file_weights(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"db_path", nullptr};
    std::string db_path;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:file_weights", const_cast<char**>(keywords), path_converter,
                                     &db_path))
        return nullptr;
    if (!require_database(db_path)) return nullptr;
    return guarded([&]() -> PyObject* {
        using Weights = std::vector<FileWeight>;
        // file_weights receives the Interrupt so a long count can stop on Ctrl-C.
        auto weights = on_store(db_path, [&](GraphStore& store, const Interrupt& interrupt) -> Result<Weights> {
            return mivora::file_weights(store, interrupt);
        });
        if (!weights) return raise_core_error(weights.error());
        PyRef dict(PyDict_New());
        if (!dict) return nullptr;
        for (const FileWeight& weight : *weights) {
            // Each file maps to an (definitions, calls, called) tuple of unsigned ints; "K" takes
            // unsigned long long, hence the casts.
            PyRef counts(Py_BuildValue("(KKK)", static_cast<unsigned long long>(weight.definitions),
                                       static_cast<unsigned long long>(weight.calls),
                                       static_cast<unsigned long long>(weight.called)));
            PyRef path = text_object(weight.file_path);
            if (!counts || !path || PyDict_SetItem(dict.get(), path.get(), counts.get()) != 0) return nullptr;
        }
        return dict.release();
    });
}

// {name: count} of the nonzero counts, in discriminant order.
PyObject* counts_dict(std::size_t size, const std::uint64_t* counts, std::string_view (*name)(std::size_t)) {
    // Walks every discriminant and skips zeros. For counts {3, 0, 5} with names a, b, c it answers
    // {"a": 3, "c": 5}.
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t i = 0; i < size; ++i) {
        if (counts[i] == 0) continue;
        PyRef key = text_object(name(i));
        PyRef value(PyLong_FromUnsignedLongLong(counts[i]));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
    }
    return dict.release();
}

PyObject* graph_counts(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"db_path", nullptr};
    std::string db_path;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:graph_counts", const_cast<char**>(keywords), path_converter,
                                     &db_path))
        return nullptr;
    if (!require_database(db_path)) return nullptr;
    return guarded([&]() -> PyObject* {
        auto counts = on_store(db_path, [&](GraphStore& store, const Interrupt& interrupt) -> Result<GraphCounts> {
            return mivora::graph_counts(store, interrupt);
        });
        if (!counts) return raise_core_error(counts.error());
        // Node counts are keyed by label name and edge counts by stored type name. size comes from
        // the enum counts, so every discriminant is visited.
        PyRef nodes(counts_dict(kNodeLabelCount, counts->nodes.data(),
                                [](std::size_t i) { return label_name(static_cast<NodeLabel>(i)); }));
        PyRef edges(counts_dict(kEdgeTypeCount, counts->edges.data(),
                                [](std::size_t i) { return edge_type_stored_name(static_cast<EdgeType>(i)); }));
        if (!nodes || !edges) return nullptr;
        // "O" adds its own reference, so the dict keeps both inner dicts after the PyRefs release
        // theirs.
        return Py_BuildValue("{sOsO}", "nodes", nodes.get(), "edges", edges.get());
    });
}

// The "name(sig)\n--\n\n" opening of each docstring is CPython's text-signature form.
// with_keywords adapts the three-argument functions to the PyCFunction slot, and the null entry
// ends the table.
PyMethodDef kMethods[] = {
    {"label_names", label_names, METH_NOARGS,
     "label_names()\n--\n\nThe node label names, in the order of their stored discriminants."},
    {"edge_types", edge_types, METH_NOARGS,
     "edge_types()\n--\n\n(stored name, record name) of every edge type, in the order of their stored "
     "discriminants: (\"CALLS\", \"Calls\")."},
    {"project_name", with_keywords<project_name>(), METH_VARARGS | METH_KEYWORDS,
     "project_name(path)\n--\n\nThe project name the indexer gives the repository at path (pass an absolute "
     "path): its last component that is neither empty nor \".\", else the whole path."},
    {"database_path", with_keywords<database_path>(), METH_VARARGS | METH_KEYWORDS,
     "database_path(path=None, *, project=None)\n--\n\nThe database the indexer writes for the repository at "
     "path, or for the project named project: CACHE_DIR/<project with '/' as '_'>.gstore."},
    {"resolve_name", with_keywords<resolve_name>(), METH_VARARGS | METH_KEYWORDS,
     "resolve_name(db_path, name, project=None)\n--\n\nThe node a person means by name, as a dict: a full "
     "qualified name, one relative to the project, else the nodes named so or whose qualified name ends in it "
     "(User.save), else the one whose name contains it in any letter case. Several matches raise AmbiguousName, "
     "none UnknownName."},
    {"traverse", with_keywords<traverse>(), METH_VARARGS | METH_KEYWORDS,
     "traverse(db_path, start, *, direction='both', depth=3, edges=None, min_confidence=0.0, limit=200, "
     "repo_path=None)\n--\n\nA breadth-first walk from the node whose qualified name is start, along the edge "
     "types edges (None: DEFAULT_EDGES; 'all': every type), leaving out CALLS edges below min_confidence, showing "
     "at most limit nodes after the start (None or 0: every one). Answers {'entries', 'left_out', "
     "'below_confidence', 'more', 'truncated'}; with repo_path, entries carry the 'body' read below it."},
    {"shortest_path", with_keywords<shortest_path>(), METH_VARARGS | METH_KEYWORDS,
     "shortest_path(db_path, from_qn, to_qn, *, max_depth=5, edges=None, min_confidence=0.0)\n--\n\nA shortest "
     "chain of outgoing edges of the chosen types from one node to another: {'entries': [...]}, empty when there "
     "is none within max_depth edges; from a node to itself, the node alone."},
    {"iter_nodes", with_keywords<iter_nodes>(), METH_VARARGS | METH_KEYWORDS,
     "iter_nodes(db_path)\n--\n\nEvery node of the database, in ascending qualified name, as dicts."},
    {"iter_edges", with_keywords<iter_edges>(), METH_VARARGS | METH_KEYWORDS,
     "iter_edges(db_path, *, edges=None)\n--\n\nEvery edge of the database, in ascending edge key, as dicts whose "
     "edge_type is the stored name; only those of the types edges ('all' or stored names) when not None."},
    {"file_weights", with_keywords<file_weights>(), METH_VARARGS | METH_KEYWORDS,
     "file_weights(db_path)\n--\n\n{file_path: (definitions, calls made, calls received)} for every file path a node "
     "carries: the definitions it holds, the CALLS edges from and to its nodes."},
    {"graph_counts", with_keywords<graph_counts>(), METH_VARARGS | METH_KEYWORDS,
     "graph_counts(db_path)\n--\n\n{'nodes': {label: count}, 'edges': {stored edge type: count}}: how many nodes of "
     "each label and edges of each type the database holds (those with none left out), in discriminant order."},
    {"read_graph", with_keywords<read_graph>(), METH_VARARGS | METH_KEYWORDS,
     "read_graph(db_path, *, edges=None)\n--\n\n(iter_nodes(db_path), iter_edges(db_path, edges=edges)) read "
     "under one lock of the database: one state of it."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* new_name_error(const char* name, const char* doc) {
    // Both name errors subclass LookupError, so catching LookupError catches either.
    return PyErr_NewExceptionWithDoc(name, doc, PyExc_LookupError, nullptr);
}

}  // namespace

bool require_database(const std::string& db_path) {
    // Only an existing regular file passes; a missing path or a directory raises
    // FileNotFoundError. If building the path text fails, that exception is left set instead, and
    // false is still returned.
    struct stat info {};
    if (::stat(db_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
    PyRef path = text_object(db_path);
    if (path) PyErr_Format(PyExc_FileNotFoundError, "no database at %U", path.get());
    return false;
}

// Returns the static table, so every module created from it shares the same entries.
PyMethodDef* graph_methods() { return kMethods; }

bool add_graph_names(PyObject* module) {
    // Each type is created only the first time and reused by later initialisations of the module,
    // so raise_unknown and raise_ambiguous always raise the types the module exposes.
    if (!g_unknown_name)
        g_unknown_name = new_name_error("mivora._graph.UnknownName",
                                        "No node has this name. Attributes: name, nearest (node names a few edits "
                                        "away), candidates (empty), total (0).");
    if (!g_ambiguous_name)
        g_ambiguous_name = new_name_error("mivora._graph.AmbiguousName",
                                          "Several nodes have this name. Attributes: name, candidates (dicts of "
                                          "qualified_name, label, file_path, line_start: the first ten, by label "
                                          "then store order), total (how many matched), nearest (empty).");
    if (!g_unknown_name || !g_ambiguous_name) return false;
    std::vector<std::string_view> defaults;
    // DEFAULT_EDGES holds stored names in the order of kDefaultTraversalEdges.
    for (EdgeType type : kDefaultTraversalEdges) defaults.push_back(edge_type_stored_name(type));
    PyRef default_edges = texts_tuple(defaults);
    // PyModule_AddObjectRef does not steal a reference, so the globals keep their own. The first
    // failure stops the chain and answers false with its exception set.
    return default_edges && PyModule_AddObjectRef(module, "UnknownName", g_unknown_name) == 0 &&
           PyModule_AddObjectRef(module, "AmbiguousName", g_ambiguous_name) == 0 &&
           PyModule_AddObjectRef(module, "DEFAULT_EDGES", default_edges.get()) == 0 &&
           PyModule_AddStringConstant(module, "CACHE_DIR", kCacheDir) == 0;
}

}  // namespace mivora::graph_ext
