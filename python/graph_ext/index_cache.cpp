// The IndexCache type: one ExtractionCache, and index() that runs the
// indexing pipeline through it with the interpreter lock released.
#include "python/graph_ext/index_cache.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "pipeline/extraction_cache.h"
#include "pipeline/index_pipeline.h"
#include "python/graph_ext/call_support.h"
#include "python/graph_ext/graph_objects.h"

namespace mivora::graph_ext {
namespace {

// tp_alloc zero-fills the object, but running is still constructed by placement new in
// index_cache_new before any call can read it.
struct IndexCacheObject {
    PyObject_HEAD
    ExtractionCache* cache;  // owned; null only while being built
    std::atomic<bool> running;  // a run uses the cache: a second one in another thread would change it under it
};

// If the cache cannot be allocated, Py_DECREF runs index_cache_dealloc on the half-built object.
// cache is null there, and deleting null does nothing.
PyObject* index_cache_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<IndexCacheObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    new (&self->running) std::atomic<bool>(false);
    self->cache = new (std::nothrow) ExtractionCache();
    if (!self->cache) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

// The type is read before tp_free releases the object's memory. Its reference is then dropped
// because each instance of a heap type made by PyType_FromSpec holds one.
void index_cache_dealloc(PyObject* object) {
    auto* self = reinterpret_cast<IndexCacheObject*>(object);
    delete self->cache;
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

// The module's fields of the run, and how many files were parsed and reused.
PyObject* stats_object(const IndexStats& stats) {
    // index_stats_object supplies the base fields and the two counts are added on top. Any failure
    // returns nullptr and the dict goes with its PyRef.
    PyRef dict = index_stats_object(stats);
    if (!dict || !set_item(dict.get(), "files_parsed", PyRef(PyLong_FromUnsignedLongLong(stats.files_parsed))) ||
        !set_item(dict.get(), "files_reused", PyRef(PyLong_FromUnsignedLongLong(stats.files_reused))))
        return nullptr;
    return dict.release();
}

// path is positional, mode is optional positional, and workers and db_path are keyword-only. Every
// argument is validated before the cache is claimed, so an argument error never leaves running
// set.
PyObject* index_cache_index(PyObject* object, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<IndexCacheObject*>(object);
    static const char* keywords[] = {"path", "mode", "workers", "db_path", nullptr};
    std::string path;
    const char* mode = "full";
    Py_ssize_t workers = 0;
    PyObject* db_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|s$nO:index", const_cast<char**>(keywords), path_converter,
                                     &path, &mode, &workers, &db_arg))
        return nullptr;
    std::string db_path;
    // A missing or None db_path leaves db_path empty, which selects index_repository rather than
    // index_repository_into.
    if (db_arg && db_arg != Py_None && !path_converter(db_arg, &db_path)) return nullptr;
    if (workers < 0) {
        PyErr_SetString(PyExc_ValueError, "workers must be at least 1 (0: one per core)");
        return nullptr;
    }
    IndexOptions options = index_options_for_mode(mode);
    // Only index() sets this; warm() runs with the mode's own setting.
    options.skip_unreadable = true;
    // Only a positive count overrides the mode's default. workers=4 sets options.workers to 4,
    // while workers=0 keeps the value index_options_for_mode chose.
    if (workers > 0) options.workers = static_cast<std::size_t>(workers);
    bool idle = false;
    // The claim flips running from false to true atomically. A call from another thread that finds
    // it already true gets RuntimeError at once instead of waiting.
    if (!self->running.compare_exchange_strong(idle, true)) {
        PyErr_SetString(PyExc_RuntimeError, "this IndexCache is in use by another index run");
        return nullptr;
    }
    PyObject* result = guarded([&]() -> PyObject* {
        // The pipeline gets the cache pointer while the lock is released. Because running stays
        // true, no other claiming call on this object can change the cache meanwhile.
        auto stats = without_lock([&](const Interrupt& interrupt) {
            return db_path.empty() ? index_repository(path, options, interrupt, self->cache)
                                   : index_repository_into(path, db_path, options, interrupt, self->cache);
        });
        if (!stats) return raise_core_error(stats.error());
        return stats_object(*stats);
    });
    // Cleared after guarded returns, whatever result it carries, so a failed run does not lock the
    // cache for later calls.
    self->running.store(false);
    return result;
}

// This uses the same claim protocol as index(), but hands the cache over by reference to
// warm_extraction_cache and writes no database. The answer holds only the two counts.
PyObject* index_cache_warm(PyObject* object, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<IndexCacheObject*>(object);
    static const char* keywords[] = {"path", "mode", "workers", nullptr};
    std::string path;
    const char* mode = "full";
    Py_ssize_t workers = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|s$n:warm", const_cast<char**>(keywords), path_converter,
                                     &path, &mode, &workers))
        return nullptr;
    if (workers < 0) {
        PyErr_SetString(PyExc_ValueError, "workers must be at least 1 (0: one per core)");
        return nullptr;
    }
    IndexOptions options = index_options_for_mode(mode);
    if (workers > 0) options.workers = static_cast<std::size_t>(workers);
    bool idle = false;
    if (!self->running.compare_exchange_strong(idle, true)) {
        PyErr_SetString(PyExc_RuntimeError, "this IndexCache is in use by another index run");
        return nullptr;
    }
    PyObject* result = guarded([&]() -> PyObject* {
        auto counts = without_lock(
            [&](const Interrupt& interrupt) { return warm_extraction_cache(path, options, *self->cache, interrupt); });
        if (!counts) return raise_core_error(counts.error());
        PyRef dict(PyDict_New());
        // These counts are size_t, hence PyLong_FromSize_t, whereas index() converts IndexStats'
        // fields with the unsigned long long form.
        if (!dict || !set_item(dict.get(), "files_parsed", PyRef(PyLong_FromSize_t(counts->parsed))) ||
            !set_item(dict.get(), "files_reused", PyRef(PyLong_FromSize_t(counts->reused))))
            return nullptr;
        return dict.release();
    });
    self->running.store(false);
    return result;
}

// clear() takes the same claim, so it cannot reset the cache under a running index() or warm(). It
// works through begin_run with an empty project name and runs with the lock held.
PyObject* index_cache_clear(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<IndexCacheObject*>(object);
    bool idle = false;
    if (!self->running.compare_exchange_strong(idle, true)) {
        PyErr_SetString(PyExc_RuntimeError, "this IndexCache is in use by another index run");
        return nullptr;
    }
    self->cache->begin_run("");
    self->running.store(false);
    Py_RETURN_NONE;
}

PyObject* index_cache_files(PyObject* object, void*) {
    return PyLong_FromSize_t(reinterpret_cast<IndexCacheObject*>(object)->cache->size());
}

PyObject* index_cache_project(PyObject* object, void*) {
    const std::string& project = reinterpret_cast<IndexCacheObject*>(object)->cache->project();
    // An empty project name reads as None rather than ''.
    if (project.empty()) Py_RETURN_NONE;
    return text_object(project).release();
}

PyMethodDef kIndexCacheMethods[] = {
    {"index", with_keywords<index_cache_index>(),
     METH_VARARGS | METH_KEYWORDS,
     "index(path, mode='full', *, workers=0, db_path=None)\n--\n\n"
     "Indexes the repository at path as mivora_py.index_repository does, into the same database (or db_path), "
     "with the same result byte for byte, except that a file that cannot be read or decoded is left out and "
     "listed under skipped ({path, reason}); files unchanged since this cache's last run of the same project are not parsed "
     "again. Answers a dict: project_name, node_count, edge_count, elapsed_ms, skipped, files_parsed, files_reused. "
     "workers: parsing threads (0: one per core). Raises RuntimeError with the indexer's message on failure, "
     "KeyboardInterrupt on Ctrl-C."},
    {"warm", with_keywords<index_cache_warm>(), METH_VARARGS | METH_KEYWORDS,
     "warm(path, mode='full', *, workers=0)\n--\n\n"
     "Fills the cache with the extractions of the repository at path, as index() would, without building or "
     "writing a graph: the next index() of it parses only what changed since. Answers a dict: files_parsed, "
     "files_reused. Raises RuntimeError with the indexer's message on failure, KeyboardInterrupt on Ctrl-C."},
    {"clear", index_cache_clear, METH_NOARGS, "clear()\n--\n\nForgets every kept extraction."},
    {nullptr, nullptr, 0, nullptr},
};

// Neither entry has a setter, so files and project are read-only.
PyGetSetDef kIndexCacheGetters[] = {
    {"files", index_cache_files, nullptr, "How many files' extractions are kept.", nullptr},
    {"project", index_cache_project, nullptr, "The project they belong to, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kIndexCacheSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(index_cache_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_cache_dealloc)},
    {Py_tp_methods, kIndexCacheMethods},
    {Py_tp_getset, kIndexCacheGetters},
    {Py_tp_doc, const_cast<char*>(
                    "IndexCache()\n--\n\nKeeps what indexing extracted from each file of one project in memory, so "
                    "that the next index() of that project parses only the files that changed. One run at a time "
                    "per cache; the indexer's own rule admits one run of a project at a time on the machine.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, IndexCache cannot be subclassed. The basic size covers the C++
// fields behind the header.
PyType_Spec kIndexCacheSpec = {
    "mivora._graph.IndexCache",
    sizeof(IndexCacheObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kIndexCacheSlots,
};

}  // namespace

bool add_index_cache_type(PyObject* module) {
    PyObject* type = PyType_FromSpec(&kIndexCacheSpec);
    if (!type) return false;
    // PyModule_AddObject steals the reference only on success. On failure, the comma expression
    // drops the type and yields false.
    return PyModule_AddObject(module, "IndexCache", type) == 0 || (Py_DECREF(type), false);
}

}  // namespace mivora::graph_ext
