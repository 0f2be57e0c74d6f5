// The functions of mivora._graph over many projects and batches:
// search_projects, index_with_workers and remove_abandoned_build, their
// argument conversion and their results.
#include "python/graph_ext/graph_projects.h"

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "pipeline/build_file.h"
#include "pipeline/index_pipeline.h"
#include "python/graph_ext/call_support.h"
#include "python/graph_ext/graph_objects.h"
#include "query/search_projects.h"

namespace mivora::graph_ext {
namespace {

// ---------------------------------------------------------------------------
// Arguments: each converter answers false with an exception set.

// None leaves out unset; else a whole number from 0 to max (bool refused).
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

bool optional_u32(PyObject* object, const char* what, std::optional<std::uint32_t>& out) {
    std::optional<std::uint64_t> value;
    if (!optional_count(object, what, UINT32_MAX, value)) return false;
    if (value) out = static_cast<std::uint32_t>(*value);
    return true;
}

bool label_argument(PyObject* object, std::optional<NodeLabel>& out) {
    if (object == nullptr || object == Py_None) return true;
    std::string name;
    if (!text_converter(object, name, "label")) return false;
    out = label_from_name(name);
    if (!out) PyErr_Format(PyExc_ValueError, "unknown label %R; label_names() lists the labels", object);
    return out.has_value();
}

bool relationship_argument(PyObject* object, std::optional<RelationshipFilter>& out) {
    if (object == nullptr || object == Py_None) return true;
    std::string name;
    if (!text_converter(object, name, "relationship")) return false;
    out = relationship_from_name(name);
    if (!out->edge_type)
        PyErr_Format(PyExc_ValueError, "unknown edge type %R; edge_types() lists the stored names", object);
    return out->edge_type.has_value();
}

// The databases as file-system paths, and as the text the answer names them by.
bool database_list(PyObject* object, std::vector<std::string>& paths, std::vector<PyRef>& given) {
    if (PyUnicode_Check(object) || PyBytes_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "db_paths must be an iterable of paths, not one path");
        return false;
    }
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) return false;
    while (PyRef item{PyIter_Next(iterator.get())}) {
        std::string path;
        if (!path_converter(item.get(), &path)) return false;
        // As text whatever was given (bytes, a PathLike), undecodable bytes as surrogates.
        PyRef shown(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
        if (!shown) return false;
        paths.push_back(std::move(path));
        given.push_back(std::move(shown));
    }
    return !PyErr_Occurred();
}

// ---------------------------------------------------------------------------
// Results

bool append(PyObject* list, PyRef item) { return item && PyList_Append(list, item.get()) == 0; }

PyRef project_search_object(const ProjectSearch& found, const std::vector<PyRef>& given) {
    PyRef results(PyList_New(0));
    PyRef failures(PyList_New(0));
    PyRef answer(PyDict_New());
    if (!results || !failures || !answer) return nullptr;
    for (const ProjectHit& hit : found.hits) {
        PyRef row(PyDict_New());
        if (!row || !set_item(row.get(), "project", text_object(found.projects[hit.database])) ||
            !set_item(row.get(), "db_path", PyRef(Py_NewRef(given[hit.database].get()))) ||
            !set_item(row.get(), "node", node_object(hit.node)) || !append(results.get(), std::move(row)))
            return nullptr;
    }
    for (const DatabaseFailure& failure : found.failures) {
        PyRef row(PyDict_New());
        if (!row || !set_item(row.get(), "db_path", PyRef(Py_NewRef(given[failure.database].get()))) ||
            !set_item(row.get(), "error", text_object(failure.error.message())) ||
            !append(failures.get(), std::move(row)))
            return nullptr;
    }
    if (PyDict_SetItemString(answer.get(), "results", results.get()) != 0 ||
        PyDict_SetItemString(answer.get(), "failures", failures.get()) != 0)
        return nullptr;
    return answer;
}

// ---------------------------------------------------------------------------
// The functions

PyObject* search_projects(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"db_paths", "query", "label", "limit", "name_pattern", "max_degree",
                                     "exclude_entry_points", "relationship", "workers", nullptr};
    PyObject *paths_arg = nullptr, *query_arg = nullptr, *label_arg = nullptr, *limit_arg = nullptr,
             *pattern_arg = nullptr, *degree_arg = nullptr, *relationship_arg = nullptr, *workers_arg = nullptr;
    int exclude_entry_points = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOpOO:search_projects", const_cast<char**>(keywords),
                                     &paths_arg, &query_arg, &label_arg, &limit_arg, &pattern_arg, &degree_arg,
                                     &exclude_entry_points, &relationship_arg, &workers_arg))
        return nullptr;
    std::vector<std::string> paths;
    std::vector<PyRef> given;
    SearchQuery query;
    query.exclude_entry_points = exclude_entry_points != 0;
    std::optional<std::uint64_t> workers;
    if (!database_list(paths_arg, paths, given) || (query_arg && !text_converter(query_arg, query.query, "query")) ||
        !label_argument(label_arg, query.label) || !optional_u32(limit_arg, "limit", query.limit) ||
        !optional_u32(degree_arg, "max_degree", query.max_degree) ||
        !relationship_argument(relationship_arg, query.relationship) ||
        !optional_count(workers_arg, "workers", 1024, workers))
        return nullptr;
    if (pattern_arg && pattern_arg != Py_None) {
        query.name_pattern.emplace();
        if (!text_converter(pattern_arg, *query.name_pattern, "name_pattern")) return nullptr;
    }
    const std::size_t threads = workers && *workers > 0 ? *workers : default_worker_count();
    return guarded([&]() -> PyObject* {
        auto found = without_lock(
            [&](const Interrupt& interrupt) { return mivora::search_projects(paths, query, threads, interrupt); });
        if (!found) return raise_core_error(found.error());
        return project_search_object(*found, given).release();
    });
}

PyObject* index_with_workers(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "fast", "workers", "db_path", nullptr};
    PyObject *path_arg = nullptr, *workers_arg = nullptr, *db_arg = nullptr;
    int fast = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pOO:index_with_workers", const_cast<char**>(keywords),
                                     &path_arg, &fast, &workers_arg, &db_arg))
        return nullptr;
    std::string path;
    std::string db_path;
    std::optional<std::uint64_t> workers;
    if (!path_converter(path_arg, &path) || !optional_count(workers_arg, "workers", 1024, workers) ||
        (db_arg && db_arg != Py_None && !path_converter(db_arg, &db_path)))
        return nullptr;
    IndexOptions options = index_options_for_mode(fast ? "fast" : "full");
    options.skip_unreadable = true;
    if (workers && *workers > 0) options.workers = *workers;
    return guarded([&]() -> PyObject* {
        auto stats = without_lock([&](const Interrupt& interrupt) {
            return db_path.empty() ? mivora::index_repository(path, options, interrupt)
                                   : mivora::index_repository_into(path, db_path, options, interrupt);
        });
        if (!stats) return raise_core_error(stats.error());
        return index_stats_object(*stats).release();
    });
}

PyObject* remove_abandoned_build(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"db_path", nullptr};
    std::string db_path;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:remove_abandoned_build", const_cast<char**>(keywords),
                                     path_converter, &db_path))
        return nullptr;
    auto removed = remove_abandoned_build_file(db_path);
    if (!removed) return raise_core_error(removed.error());
    return Py_NewRef(*removed ? Py_True : Py_False);
}

PyMethodDef kMethods[] = {
    {"search_projects", with_keywords<search_projects>(), METH_VARARGS | METH_KEYWORDS,
     "search_projects(db_paths, query='', *, label=None, limit=None, name_pattern=None, max_degree=None, "
     "exclude_entry_points=False, relationship=None, workers=None)\n--\n\nSearches every database of db_paths as "
     "search_nodes searches one (on up to workers threads; None: one per processor) and merges the answers in "
     "the order one database's search gives: ascending qualified name, compared as bytes, the first limit "
     "(default 50) of all. Answers {'results': [{'project', 'db_path', 'node'}], 'failures': [{'db_path', "
     "'error'}]}: a database that could not be searched (missing, held by another process, damaged) is a "
     "failure, and the others are still searched."},
    {"index_with_workers", with_keywords<index_with_workers>(), METH_VARARGS | METH_KEYWORDS,
     "index_with_workers(path, *, fast=False, workers=None, db_path=None)\n--\n\nindex_repository(path, 'fast' if fast else "
     "'full') with at most workers parsing threads (None: one per processor), the interpreter lock released "
     "while it runs, into db_path when given (its directory created if missing, refused when unsafe). A file "
     "that cannot be read or decoded is left out. Answers {'project_name', 'node_count', 'edge_count', "
     "'elapsed_ms', 'skipped': [{'path', 'reason'}]}. One run at a time per process: a second one meanwhile "
     "fails as busy."},
    {"remove_abandoned_build", with_keywords<remove_abandoned_build>(), METH_VARARGS | METH_KEYWORDS,
     "remove_abandoned_build(db_path)\n--\n\nRemoves the build file an index run of db_path's project left when it "
     "was killed, under the lock a live run holds on it: True when one was removed, False when there was none or "
     "a live run holds it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* project_methods() { return kMethods; }

}  // namespace mivora::graph_ext
