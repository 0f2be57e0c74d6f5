// search_nodes_ranked of mivora._graph, and the search keywords' conversion.
#include "python/graph_ext/graph_search.h"

#include <string>
#include <vector>

#include "python/graph_ext/call_support.h"
#include "python/graph_ext/graph_functions.h"
#include "python/graph_ext/graph_objects.h"
#include "query/search_ranked.h"
#include "store/graph_store.h"

namespace mivora::graph_ext {
namespace {

// The range check against UINT32_MAX happens in optional_count, so the narrowing cast cannot
// truncate. When the argument is None or not given, out keeps the value it already held. For
// example, limit=70000 yields 70000, and limit=2**32 raises ValueError "limit must lie in 0 to
// 4294967295".
bool optional_u32(PyObject* object, const char* what, std::optional<std::uint32_t>& out) {
    std::optional<std::uint64_t> value;
    if (!optional_count(object, what, UINT32_MAX, value)) return false;
    if (value) out = static_cast<std::uint32_t>(*value);
    return true;
}

// A missing or None label succeeds and leaves out empty. Otherwise the text is looked up with
// label_from_name, and a name it does not know sets ValueError.
bool label_argument(PyObject* object, std::optional<NodeLabel>& out) {
    if (object == nullptr || object == Py_None) return true;
    std::string name;
    if (!text_converter(object, name, "label")) return false;
    out = label_from_name(name);
    // The error is set only when the lookup came back empty, and the return value tests the same
    // optional, so the two paths cannot disagree.
    if (!out) PyErr_Format(PyExc_ValueError, "unknown label %R; label_names() lists the labels", object);
    return out.has_value();
}

// The lookup's result is read through out->, so an unknown name shows up as a filter whose
// edge_type is empty, not as an empty optional. That case sets ValueError and returns false.
bool relationship_argument(PyObject* object, std::optional<RelationshipFilter>& out) {
    if (object == nullptr || object == Py_None) return true;
    std::string name;
    if (!text_converter(object, name, "relationship")) return false;
    out = relationship_from_name(name);
    if (!out->edge_type)
        PyErr_Format(PyExc_ValueError, "unknown edge type %R; edge_types() lists the stored names", object);
    return out->edge_type.has_value();
}

// All arguments are parsed, converted and checked while the interpreter lock is held. Only opening
// the store and the ranked search run with it released. The Node vector becomes a list of
// node_object dicts after the lock is back.
PyObject* search_nodes_ranked(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"db_path", "query", "label", "limit", "name_pattern", "max_degree",
                                     "exclude_entry_points", "relationship", nullptr};
    std::string db_path;
    SearchArguments given;
    // O& runs path_converter into db_path. Everything after | is optional, everything after $ (all
    // but query) is keyword-only, and p stores the truth of exclude_entry_points as 0 or 1.
    // Objects not given stay nullptr, which the converters treat like None.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O$OOOOpO:search_nodes_ranked", const_cast<char**>(keywords),
                                     path_converter, &db_path, &given.query, &given.label, &given.limit,
                                     &given.name_pattern, &given.max_degree, &given.exclude_entry_points,
                                     &given.relationship))
        return nullptr;
    SearchQuery query;
    // Both checks run before any work starts, so a bad argument fails without opening the store.
    if (!search_query_from(given, query) || !require_database(db_path)) return nullptr;
    return guarded([&]() -> PyObject* {
        // This lambda runs without the lock, so it builds no Python objects. A failed open travels
        // out as the Result's error and is raised by raise_core_error once the lock is held again.
        auto found = without_lock([&](const Interrupt& interrupt) -> Result<std::vector<Node>> {
            auto store = open_store(db_path);
            if (!store) return std::unexpected(std::move(store.error()));
            return mivora::search_nodes_ranked(*store, query, interrupt);
        });
        if (!found) return raise_core_error(found.error());
        PyRef list(PyList_New(0));
        if (!list) return nullptr;
        for (const Node& node : *found) {
            PyRef item = node_object(node);
            // Any failed conversion or append returns nullptr; the partly filled list goes with
            // its PyRef.
            if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
        }
        return list.release();
    });
}

// In each docstring, the text before "\n--\n\n" is the text signature the interpreter reads.
// with_keywords adapts the three-argument function to the table's type.
PyMethodDef kMethods[] = {
    {"search_nodes_ranked", with_keywords<search_nodes_ranked>(), METH_VARARGS | METH_KEYWORDS,
     "search_nodes_ranked(db_path, query='', *, label=None, limit=None, name_pattern=None, max_degree=None, "
     "exclude_entry_points=False, relationship=None)\n--\n\nThe nodes mivora_py.search_nodes finds, as dicts, "
     "best matches first: short name equal to query, then equal in another letter case, then starting with it "
     "(any case), then the rest; within each, definitions before projects, folders, files and routes, then "
     "ascending qualified name. The limit (default 50) applies after this order, so an exact match is never cut "
     "off. An empty query answers in search_nodes' order. Never creates a database: a missing one is "
     "FileNotFoundError."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// bool is a subclass of int in Python, so it is refused explicitly. A value beyond long long sets
// overflow rather than an exception, so it lands in the ValueError branch. A genuine -1 sets no
// error, passes the first check, and is then refused by value < 0.
bool optional_count(PyObject* object, const char* what, std::uint64_t max, std::optional<std::uint64_t>& out) {
    if (object == nullptr || object == Py_None) return true;
    if (!PyLong_Check(object) || PyBool_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None, not %.100s", what, Py_TYPE(object)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || value < 0 || static_cast<unsigned long long>(value) > max) {
        PyErr_Format(PyExc_ValueError, "%s must lie in 0 to %llu, not %R", what, static_cast<unsigned long long>(max),
                     object);
        return false;
    }
    out = static_cast<std::uint64_t>(value);
    return true;
}

// The conversions are chained with ||, so the first failure stops the rest with its exception
// still set, and query may be left partly filled. exclude_entry_points is assigned before them
// unconditionally.
bool search_query_from(const SearchArguments& given, SearchQuery& query) {
    query.exclude_entry_points = given.exclude_entry_points != 0;
    if ((given.query && given.query != Py_None && !text_converter(given.query, query.query, "query")) ||
        !label_argument(given.label, query.label) || !optional_u32(given.limit, "limit", query.limit) ||
        !optional_u32(given.max_degree, "max_degree", query.max_degree) ||
        !relationship_argument(given.relationship, query.relationship))
        return false;
    if (given.name_pattern && given.name_pattern != Py_None) {
        // The optional is engaged before conversion so that the converter writes straight into it.
        // As a result, name_pattern='' stays distinct from giving no pattern.
        query.name_pattern.emplace();
        if (!text_converter(given.name_pattern, *query.name_pattern, "name_pattern")) return false;
    }
    return true;
}

// kMethods has static storage, so the returned pointer stays valid for the module's lifetime.
PyMethodDef* search_methods() { return kMethods; }

}  // namespace mivora::graph_ext
