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
#include "python/graph_ext/graph_search.h"
#include "query/search_projects.h"

namespace mivora::graph_ext {
namespace {

// ---------------------------------------------------------------------------
// Arguments: each converter answers false with an exception set.

// The databases as file-system paths, and as the text the answer names them by.
bool database_list(PyObject* object, std::vector<std::string>& paths, std::vector<PyRef>& given) {
    // A str or bytes is itself iterable, so without this check a single path would be read
    // character by character as many paths.
    if (PyUnicode_Check(object) || PyBytes_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "db_paths must be an iterable of paths, not one path");
        return false;
    }
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) return false;
    // PyIter_Next answers null both at the end and on an error. The loop ends either way, and the
    // closing PyErr_Occurred tells the two apart.
    while (PyRef item{PyIter_Next(iterator.get())}) {
        std::string path;
        if (!path_converter(item.get(), &path)) return false;
        // As text whatever was given (bytes, a PathLike), undecodable bytes as surrogates.
        PyRef shown(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
        if (!shown) return false;
        // paths and given grow together, so index i names the same database in both; the search's
        // database numbers index given through this.
        paths.push_back(std::move(path));
        given.push_back(std::move(shown));
    }
    return !PyErr_Occurred();
}

// ---------------------------------------------------------------------------
// Results

bool append(PyObject* list, PyRef item) { return item && PyList_Append(list, item.get()) == 0; }

// hit.database and failure.database are positions in db_paths. With db_paths [a, b], a hit from b
// has database 1 and takes its project from found.projects[1] and its db_path from given[1].
PyRef project_search_object(const ProjectSearch& found, const std::vector<PyRef>& given) {
    PyRef results(PyList_New(0));
    PyRef failures(PyList_New(0));
    PyRef answer(PyDict_New());
    if (!results || !failures || !answer) return nullptr;
    for (const ProjectHit& hit : found.hits) {
        PyRef row(PyDict_New());
        // Py_NewRef is needed because set_item consumes its PyRef. Without it, the row would take
        // over given's reference, and given would later drop it a second time.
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
    // The two lists go into the answer only once both are filled. PyDict_SetItemString does not
    // steal, so their PyRefs still release the local references.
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
    PyObject *paths_arg = nullptr, *workers_arg = nullptr;
    SearchArguments given;
    // db_paths is the only required argument and query may be positional. "$" makes the rest
    // keyword-only, and "p" reads exclude_entry_points as a truth value. The objects stored in
    // given are borrowed from the call.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOpOO:search_projects", const_cast<char**>(keywords),
                                     &paths_arg, &given.query, &given.label, &given.limit, &given.name_pattern,
                                     &given.max_degree, &given.exclude_entry_points, &given.relationship,
                                     &workers_arg))
        return nullptr;
    std::vector<std::string> paths;
    std::vector<PyRef> given_paths;
    SearchQuery query;
    std::optional<std::uint64_t> workers;
    // Every conversion touches Python objects, so all of them run here with the lock held, before
    // the search. The || chain stops at the first failure with its exception set.
    if (!database_list(paths_arg, paths, given_paths) || !search_query_from(given, query) ||
        !optional_count(workers_arg, "workers", 1024, workers))
        return nullptr;
    // A workers of None or 0 falls back to default_worker_count(); workers=4 gives four threads.
    const std::size_t threads = workers && *workers > 0 ? *workers : default_worker_count();
    return guarded([&]() -> PyObject* {
        // The lambda reads only paths, query and threads, which are plain C++ values, because it
        // runs without the interpreter lock. given_paths is touched only after the lock is back,
        // in project_search_object.
        auto found = without_lock(
            [&](const Interrupt& interrupt) { return mivora::search_projects(paths, query, threads, interrupt); });
        // Only an error of the whole search raises. A database that fails on its own is listed
        // under "failures" in a normal answer.
        if (!found) return raise_core_error(found.error());
        return project_search_object(*found, given_paths).release();
    });
}

PyObject* index_with_workers(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "fast", "workers", "db_path", nullptr};
    // path is required, and fast, workers and db_path are keyword-only; "p" reads fast as a truth
    // value.
    PyObject *path_arg = nullptr, *workers_arg = nullptr, *db_arg = nullptr;
    int fast = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pOO:index_with_workers", const_cast<char**>(keywords),
                                     &path_arg, &fast, &workers_arg, &db_arg))
        return nullptr;
    std::string path;
    std::string db_path;
    std::optional<std::uint64_t> workers;
    // A db_path that is omitted or None leaves db_path empty, which below selects index_repository
    // over index_repository_into.
    if (!path_converter(path_arg, &path) || !optional_count(workers_arg, "workers", 1024, workers) ||
        (db_arg && db_arg != Py_None && !path_converter(db_arg, &db_path)))
        return nullptr;
    IndexOptions options = index_options_for_mode(fast ? "fast" : "full");
    // Set after the mode's defaults, so both fast and full runs leave out unreadable files instead
    // of failing.
    options.skip_unreadable = true;
    // A workers of None or 0 keeps the count the mode's options already hold.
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
    // Unlike the other two functions, this one runs with the interpreter lock held, without
    // guarded or without_lock.
    auto removed = remove_abandoned_build_file(db_path);
    if (!removed) return raise_core_error(removed.error());
    // A failure raises; otherwise the bool says whether a file was removed. Py_NewRef is used
    // because the function must return a new reference, even to True or False.
    return Py_NewRef(*removed ? Py_True : Py_False);
}

// Each docstring starts with a signature line ended by "--" and a blank line, which CPython turns
// into the function's __text_signature__. The null entry ends the table for the loop in
// graph_module.cpp that joins the tables.
PyMethodDef kMethods[] = {
    {"search_projects", with_keywords<search_projects>(), METH_VARARGS | METH_KEYWORDS,
     "search_projects(db_paths, query='', *, label=None, limit=None, name_pattern=None, max_degree=None, "
     "exclude_entry_points=False, relationship=None, workers=None)\n--\n\nSearches every database of db_paths as "
     "search_nodes searches one (on up to workers threads; None: one per processor) and merges the answers in "
     "the order one database's search_nodes_ranked gives (best matches of query first, each group by ascending "
     "qualified name, compared as bytes; an empty query: by qualified name alone), the first limit (default 50) "
     "of all. Answers {'results': [{'project', 'db_path', 'node'}], 'failures': [{'db_path', "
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

// The table is static, so the pointer stays valid for the life of the process.
PyMethodDef* project_methods() { return kMethods; }

}  // namespace mivora::graph_ext
