#include "python/module_functions.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "python/documents.h"
#include "pipeline/changes.h"
#include "pipeline/index_pipeline.h"
#include "query/architecture.h"
#include "query/search.h"
#include "query/source.h"
#include "query/trace.h"
#include "store/catalogue.h"

namespace mivora::py {
namespace {

PyObject* g_internal_fault = nullptr;

[[noreturn]] void abort_with_message() {
    std::fputs("mivora_py: fatal: could not raise the internal fault exception\n", stderr);
    std::abort();
}

// Messages may carry bytes from outside (a damaged database's names, file
// names): invalid UTF-8 becomes U+FFFD so that the error itself is raised.
void raise_with_text(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void raise_internal_fault(const char* what) {
    PyObject* type = internal_fault_type();
    if (!type) abort_with_message();
    raise_with_text(type, what && *what ? what : "internal fault");
    if (!PyErr_Occurred()) abort_with_message();
}

// An interrupted operation leaves the exception that the signal check
// raised (KeyboardInterrupt for Ctrl-C) as it is.
void raise_core_error(const CoreError& error) {
    if (error.kind == ErrorKind::Interrupted) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return;
    }
    raise_with_text(PyExc_RuntimeError, error.message());
}

// Runs the interpreter's signal handlers; the calling thread holds the
// interpreter lock throughout every call. True once one of them raised.
bool signal_raised(void*) { return PyErr_CheckSignals() != 0; }

constexpr Interrupt kSignals{signal_raised, nullptr};

PyObject* to_python(const std::string& document) {
    return PyUnicode_FromStringAndSize(document.data(), static_cast<Py_ssize_t>(document.size()));
}

PyObject* to_python(bool value) { return Py_NewRef(value ? Py_True : Py_False); }

// Runs one core operation: a Result becomes a Python value or a
// RuntimeError; any escaping C++ exception becomes the internal fault.
template <class Operation>
PyObject* run(Operation&& operation) {
    try {
        auto result = operation();
        if (!result) {
            raise_core_error(result.error());
            return nullptr;
        }
        return to_python(*result);
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what());
    } catch (...) {
        raise_internal_fault("unknown internal fault");
    }
    return nullptr;
}

template <class T>
auto as_document(Result<T>&& result) -> Result<std::string> {
    if (!result) return std::unexpected(std::move(result.error()));
    return document(*result);
}

bool text_arg(PyObject* slot, const char* name, std::string& out) {
    if (!slot) return true;  // keeps the default
    auto value = to_text(slot, name);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

bool path_arg(PyObject* slot, const char* name, std::string& out) {
    auto value = to_path(slot, name);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

bool optional_text_arg(PyObject* slot, const char* name, std::optional<std::string>& out) {
    if (!slot || slot == Py_None) return true;
    auto value = to_text(slot, name);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

bool u32_arg(PyObject* slot, const char* name, std::uint32_t& out) {
    if (!slot) return true;
    auto value = to_u32(slot, name);
    if (!value) return false;
    out = *value;
    return true;
}

bool optional_u32_arg(PyObject* slot, const char* name, std::optional<std::uint32_t>& out) {
    if (!slot || slot == Py_None) return true;
    auto value = to_u32(slot, name);
    if (!value) return false;
    out = *value;
    return true;
}

bool bool_arg(PyObject* slot, const char* name, bool& out) {
    if (!slot) return true;
    auto value = to_bool(slot, name);
    if (!value) return false;
    out = *value;
    return true;
}

bool optional_bool_arg(PyObject* slot, const char* name, std::optional<bool>& out) {
    if (!slot || slot == Py_None) return true;
    auto value = to_bool(slot, name);
    if (!value) return false;
    out = *value;
    return true;
}

#define MIVORA_MATCH(fname, required, ...)                                                  \
    static constexpr const char* kParams[] = {__VA_ARGS__};                                 \
    PyObject* slot[std::size(kParams)];                                                     \
    if (!match_arguments(Signature{fname, kParams, required}, args, nargs, kwnames, slot)) \
        return nullptr

}  // namespace

PyObject* internal_fault_type() {
    if (!g_internal_fault) {
        g_internal_fault = PyErr_NewException("mivora_py.InternalFault", PyExc_BaseException, nullptr);
    }
    return g_internal_fault;
}

PyObject* index_repository(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("index_repository", 1, "path", "mode");
    std::string path, mode = "full";
    if (!path_arg(slot[0], "path", path) || !text_arg(slot[1], "mode", mode)) return nullptr;
    return run([&] { return as_document(mivora::index_repository(path, mode, kSignals)); });
}

PyObject* search_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("search_nodes", 2, "db_path", "query", "label", "limit", "name_pattern", "max_degree",
                 "exclude_entry_points", "relationship");
    std::string db_path;
    SearchQuery query;
    std::optional<std::string> label;
    std::optional<bool> exclude;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "query", query.query) ||
        !optional_text_arg(slot[2], "label", label) || !optional_u32_arg(slot[3], "limit", query.limit) ||
        !optional_text_arg(slot[4], "name_pattern", query.name_pattern) ||
        !optional_u32_arg(slot[5], "max_degree", query.max_degree) ||
        !optional_bool_arg(slot[6], "exclude_entry_points", exclude) ||
        !optional_text_arg(slot[7], "relationship", query.relationship))
        return nullptr;
    if (label) query.label = label_from_name(*label);
    query.exclude_entry_points = exclude.value_or(false);
    return run([&] { return as_document(mivora::search_nodes(db_path, query, kSignals)); });
}

PyObject* trace_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("trace_path", 3, "db_path", "from_qn", "to_qn", "max_depth");
    std::string db_path, from_qn, to_qn;
    std::optional<std::uint32_t> max_depth;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "from_qn", from_qn) ||
        !text_arg(slot[2], "to_qn", to_qn) || !optional_u32_arg(slot[3], "max_depth", max_depth))
        return nullptr;
    return run([&] {
        return as_document(mivora::trace_path(db_path, from_qn, to_qn, max_depth.value_or(5), kSignals));
    });
}

PyObject* trace_fan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("trace_fan", 2, "db_path", "function_name", "direction", "depth");
    std::string db_path, function_name, direction = "both";
    std::uint32_t depth = 3;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "function_name", function_name) ||
        !text_arg(slot[2], "direction", direction) || !u32_arg(slot[3], "depth", depth))
        return nullptr;
    return run([&] {
        return as_document(mivora::trace_fan(db_path, function_name, direction, depth, kSignals));
    });
}

PyObject* trace_fan_with_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("trace_fan_with_body", 3, "db_path", "function_name", "repo_path", "direction", "depth",
                 "include_body");
    std::string db_path, function_name, repo_path, direction = "both";
    std::uint32_t depth = 3;
    bool include_body = false;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "function_name", function_name) ||
        !path_arg(slot[2], "repo_path", repo_path) || !text_arg(slot[3], "direction", direction) ||
        !u32_arg(slot[4], "depth", depth) || !bool_arg(slot[5], "include_body", include_body))
        return nullptr;
    return run([&] {
        return as_document(
            mivora::trace_fan_with_body(db_path, function_name, repo_path, direction, depth, include_body,
                                        kSignals));
    });
}

PyObject* get_snippet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("get_snippet", 3, "db_path", "qualified_name", "repo_path", "context_lines");
    std::string db_path, qualified_name, repo_path;
    std::optional<std::uint32_t> context_lines;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "qualified_name", qualified_name) ||
        !path_arg(slot[2], "repo_path", repo_path) || !optional_u32_arg(slot[3], "context_lines", context_lines))
        return nullptr;
    return run([&] {
        return as_document(mivora::get_snippet(db_path, qualified_name, repo_path, context_lines.value_or(3)));
    });
}

PyObject* get_architecture(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("get_architecture", 2, "db_path", "project");
    std::string db_path, project;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "project", project)) return nullptr;
    return run([&] { return as_document(mivora::get_architecture(db_path, project)); });
}

PyObject* search_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("search_code", 3, "db_path", "repo_path", "pattern", "limit");
    std::string db_path, repo_path, pattern;
    std::optional<std::uint32_t> limit;
    if (!path_arg(slot[0], "db_path", db_path) || !path_arg(slot[1], "repo_path", repo_path) ||
        !text_arg(slot[2], "pattern", pattern) || !optional_u32_arg(slot[3], "limit", limit))
        return nullptr;
    return PyUnicode_FromString("[]");
}

PyObject* detect_changes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("detect_changes", 2, "db_path", "repo_path");
    std::string db_path, repo_path;
    if (!path_arg(slot[0], "db_path", db_path) || !path_arg(slot[1], "repo_path", repo_path)) return nullptr;
    return run([&] { return as_document(mivora::detect_changes(db_path, repo_path, kSignals)); });
}

PyObject* index_status(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("index_status", 1, "db_path");
    std::string db_path;
    if (!path_arg(slot[0], "db_path", db_path)) return nullptr;
    return run([&] { return as_document(mivora::index_status(db_path)); });
}

PyObject* delete_project(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("delete_project", 1, "db_path");
    std::string db_path;
    if (!path_arg(slot[0], "db_path", db_path)) return nullptr;
    return run([&] { return mivora::delete_project(db_path); });
}

PyObject* list_projects(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("list_projects", 1, "cache_dir");
    std::string cache_dir;
    if (!path_arg(slot[0], "cache_dir", cache_dir)) return nullptr;
    return run([&] { return as_document(mivora::list_projects(cache_dir)); });
}

PyObject* get_graph_schema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("get_graph_schema", 1, "db_path");
    std::string db_path;
    if (!path_arg(slot[0], "db_path", db_path)) return nullptr;
    return run([&] { return as_document(mivora::get_graph_schema(db_path)); });
}

PyObject* manage_adr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH("manage_adr", 3, "db_path", "action", "args");
    std::string db_path, action, adr_args;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "action", action) ||
        !text_arg(slot[2], "args", adr_args))
        return nullptr;
    return PyUnicode_FromString("{}");
}

}  // namespace mivora::py
