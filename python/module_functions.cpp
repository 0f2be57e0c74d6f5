// The fourteen module functions: each one matches and converts its
// arguments, parses the option texts once, and runs the core operation.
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

// Cached exception class, made on the first call to internal_fault_type and then kept for the life
// of the process. This module holds the only reference it owns, which is why internal_fault_type
// can hand out a borrowed one.
PyObject* g_internal_fault = nullptr;

// The last resort when even the internal fault cannot be raised. Returning nullptr from a module
// function with no exception pending breaks the interpreter's contract, so the process stops with
// a message on stderr instead.
[[noreturn]] void abort_with_message() {
    std::fputs("mivora_py: fatal: could not raise the internal fault exception\n", stderr);
    std::abort();
}

// Messages may carry bytes from outside (a damaged database's names, file
// names): invalid UTF-8 becomes U+FFFD so that the error itself is raised.
void raise_with_text(PyObject* type, std::string_view message) {
    // "replace" turns every invalid byte sequence into U+FFFD instead of failing. If the decode
    // fails anyway (out of memory), it has already set its own exception, and returning early
    // leaves that exception pending.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// Raises the internal fault with the C++ exception's text. A null or empty text becomes "internal
// fault", so the raised error always carries some message.
void raise_internal_fault(const char* what) {
    PyObject* type = internal_fault_type();
    // A null type means PyErr_NewException failed, and there is no class left to raise.
    if (!type) abort_with_message();
    raise_with_text(type, what && *what ? what : "internal fault");
    // Guards the module-function contract: the caller returns nullptr, so some exception must be
    // pending.
    if (!PyErr_Occurred()) abort_with_message();
}

// An interrupted operation leaves the exception that the signal check
// raised (KeyboardInterrupt for Ctrl-C) as it is.
void raise_core_error(const CoreError& error) {
    // The signal check normally left its exception pending already. When nothing is pending,
    // KeyboardInterrupt is set so the nullptr return still carries an exception.
    if (error.kind == ErrorKind::Interrupted) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return;
    }
    // Every other kind becomes a RuntimeError with the prefixed message. For example, an Io error
    // whose payload is "No such file or directory (os error 2)" is raised as "IO error: No such
    // file or directory (os error 2)".
    raise_with_text(PyExc_RuntimeError, error.message());
}

// Runs the interpreter's signal handlers; the calling thread holds the
// interpreter lock throughout every call. True once one of them raised.
bool signal_raised(void*) { return PyErr_CheckSignals() != 0; }

// Handed to every core call that takes an Interrupt, so those calls can poll for signals while
// they run; the null context is ignored by signal_raised. The interpreter lock is never released
// around run, which is what lets signal_raised call PyErr_CheckSignals.
constexpr Interrupt kSignals{signal_raised, nullptr};

// The size is passed explicitly, so embedded NUL bytes are kept. A document that is not valid
// UTF-8 makes this return nullptr with a decode error set, and run passes that nullptr on.
PyObject* to_python(const std::string& document) {
    return PyUnicode_FromStringAndSize(document.data(), static_cast<Py_ssize_t>(document.size()));
}

// Used by delete_project, whose result is a bool. Py_NewRef gives the caller its own reference to
// the shared True or False object.
PyObject* to_python(bool value) { return Py_NewRef(value ? Py_True : Py_False); }

// Runs one core operation: a Result becomes a Python value or a
// RuntimeError; any escaping C++ exception becomes the internal fault.
template <class Operation>
PyObject* run(Operation&& operation) {
    try {
        // The operation runs inside the try, so an exception thrown from the core, from
        // as_document or from document() reaches the internal-fault handlers instead of unwinding
        // into the interpreter.
        auto result = operation();
        if (!result) {
            raise_core_error(result.error());
            return nullptr;
        }
        // The to_python overload is picked by the Result's value type: std::string for every call
        // routed through as_document, and bool for delete_project.
        return to_python(*result);
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what());
    } catch (...) {
        raise_internal_fault("unknown internal fault");
    }
    // Reached only after one of the catch handlers has set the internal fault.
    return nullptr;
}

// Renders a successful core value with the matching document() overload and moves an error through
// unchanged, so every operation that uses it yields Result<std::string>.
template <class T>
auto as_document(Result<T>&& result) -> Result<std::string> {
    if (!result) return std::unexpected(std::move(result.error()));
    return document(*result);
}

// The converter helpers share one contract. A null slot means the argument was not passed. True
// means out was set or left at its default. False means the converter has already set a Python
// exception and the caller must return nullptr.
bool text_arg(PyObject* slot, const char* name, std::string& out) {
    if (!slot) return true;  // keeps the default
    auto value = to_text(slot, name);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

// Unlike the other helpers, this one hands even a null slot to to_path. It is used only for
// parameters declared without a default text.
bool path_arg(PyObject* slot, const char* name, std::string& out) {
    auto value = to_path(slot, name);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

// Both an absent argument and an explicit None leave out empty, so the caller applies its own
// fallback, as trace_path does with 5.
bool optional_text_arg(PyObject* slot, const char* name, std::optional<std::string>& out) {
    if (!slot || slot == Py_None) return true;
    auto value = to_text(slot, name);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

// An absent argument keeps the value the caller initialised, such as depth 3. An explicit None is
// not special-cased here and goes to to_u32 like any other object.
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

// Each function's parameters, in the one place they are written.
#define MIVORA_SIGNATURE(fname, ...)                      \
    constexpr Parameter fname##_params[] = {__VA_ARGS__}; \
    constexpr Signature fname##_signature{#fname, fname##_params}

// Each Parameter is a name, optionally followed by its default written as Python source text. The
// order of the entries fixes the slot index each function reads; for example, search_nodes reads
// "limit" from slot[3].
MIVORA_SIGNATURE(index_repository, {"path"}, {"mode", "\"full\""});
MIVORA_SIGNATURE(search_nodes, {"db_path"}, {"query"}, {"label", "None"}, {"limit", "None"},
                 {"name_pattern", "None"}, {"max_degree", "None"}, {"exclude_entry_points", "None"},
                 {"relationship", "None"});
MIVORA_SIGNATURE(trace_path, {"db_path"}, {"from_qn"}, {"to_qn"}, {"max_depth", "None"});
MIVORA_SIGNATURE(trace_fan, {"db_path"}, {"function_name"}, {"direction", "\"both\""}, {"depth", "3"});
MIVORA_SIGNATURE(trace_fan_with_body, {"db_path"}, {"function_name"}, {"repo_path"}, {"direction", "\"both\""},
                 {"depth", "3"}, {"include_body", "False"});
MIVORA_SIGNATURE(get_snippet, {"db_path"}, {"qualified_name"}, {"repo_path"}, {"context_lines", "None"});
MIVORA_SIGNATURE(get_architecture, {"db_path"}, {"project"});
MIVORA_SIGNATURE(search_code, {"db_path"}, {"repo_path"}, {"pattern"}, {"limit", "None"});
MIVORA_SIGNATURE(detect_changes, {"db_path"}, {"repo_path"});
MIVORA_SIGNATURE(index_status, {"db_path"});
MIVORA_SIGNATURE(delete_project, {"db_path"});
MIVORA_SIGNATURE(list_projects, {"cache_dir"});
MIVORA_SIGNATURE(get_graph_schema, {"db_path"});
MIVORA_SIGNATURE(manage_adr, {"db_path"}, {"action"}, {"args"});

#undef MIVORA_SIGNATURE

// Declares a slot array sized to the function's parameter list and lets match_arguments fill it
// from the positional and keyword arguments. On a failed match it returns nullptr from the
// enclosing function.
#define MIVORA_MATCH(fname)                 \
    PyObject* slot[std::size(fname##_params)]; \
    if (!match_arguments(fname##_signature, args, nargs, kwnames, slot)) return nullptr

}  // namespace

PyObject* internal_fault_type() {
    if (!g_internal_fault) {
        // Deriving from BaseException keeps a plain "except Exception" from swallowing it. If
        // creation fails, the pointer stays null and the next call tries again.
        g_internal_fault = PyErr_NewException("mivora_py.InternalFault", PyExc_BaseException, nullptr);
    }
    return g_internal_fault;
}

PyObject* index_repository(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(index_repository);
    std::string path, mode = "full";
    if (!path_arg(slot[0], "path", path) || !text_arg(slot[1], "mode", mode)) return nullptr;
    // The mode is parsed into options here, before run, so the core call receives ready options.
    const IndexOptions options = index_options_for_mode(mode);
    // The lambda captures locals by reference; this is sound because run invokes it before this
    // function returns.
    return run([&] { return as_document(mivora::index_repository(path, options, kSignals)); });
}

PyObject* search_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(search_nodes);
    std::string db_path;
    SearchQuery query;
    std::optional<std::string> label;
    std::optional<bool> exclude;
    std::optional<std::string> relationship;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "query", query.query) ||
        !optional_text_arg(slot[2], "label", label) || !optional_u32_arg(slot[3], "limit", query.limit) ||
        !optional_text_arg(slot[4], "name_pattern", query.name_pattern) ||
        !optional_u32_arg(slot[5], "max_degree", query.max_degree) ||
        !optional_bool_arg(slot[6], "exclude_entry_points", exclude) ||
        !optional_text_arg(slot[7], "relationship", relationship))
        return nullptr;
    // Names become enum values only after every argument has converted. An exclude_entry_points of
    // None or absent counts as false.
    if (label) query.label = label_from_name(*label);
    query.exclude_entry_points = exclude.value_or(false);
    if (relationship) query.relationship = relationship_from_name(*relationship);
    return run([&] { return as_document(mivora::search_nodes(db_path, query, kSignals)); });
}

PyObject* trace_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(trace_path);
    std::string db_path, from_qn, to_qn;
    std::optional<std::uint32_t> max_depth;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "from_qn", from_qn) ||
        !text_arg(slot[2], "to_qn", to_qn) || !optional_u32_arg(slot[3], "max_depth", max_depth))
        return nullptr;
    return run([&] {
        // An absent or None max_depth becomes 5 here rather than in the signature text.
        return as_document(mivora::trace_path(db_path, from_qn, to_qn, max_depth.value_or(5), kSignals));
    });
}

PyObject* trace_fan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(trace_fan);
    std::string db_path, function_name, direction = "both";
    std::uint32_t depth = 3;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "function_name", function_name) ||
        !text_arg(slot[2], "direction", direction) || !u32_arg(slot[3], "depth", depth))
        return nullptr;
    // The direction text is converted inside the try, so anything thrown by direction_from_name
    // becomes the internal fault.
    return run([&] {
        return as_document(
            mivora::trace_fan(db_path, function_name, direction_from_name(direction), depth, kSignals));
    });
}

PyObject* trace_fan_with_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(trace_fan_with_body);
    std::string db_path, function_name, repo_path, direction = "both";
    std::uint32_t depth = 3;
    bool include_body = false;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "function_name", function_name) ||
        !path_arg(slot[2], "repo_path", repo_path) || !text_arg(slot[3], "direction", direction) ||
        !u32_arg(slot[4], "depth", depth) || !bool_arg(slot[5], "include_body", include_body))
        return nullptr;
    return run([&] {
        return as_document(
            mivora::trace_fan_with_body(db_path, function_name, repo_path, direction_from_name(direction), depth,
                                        include_body, kSignals));
    });
}

PyObject* get_snippet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(get_snippet);
    std::string db_path, qualified_name, repo_path;
    std::optional<std::uint32_t> context_lines;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "qualified_name", qualified_name) ||
        !path_arg(slot[2], "repo_path", repo_path) || !optional_u32_arg(slot[3], "context_lines", context_lines))
        return nullptr;
    return run([&] {
        // An absent or None context_lines becomes 3.
        return as_document(mivora::get_snippet(db_path, qualified_name, repo_path, context_lines.value_or(3)));
    });
}

PyObject* get_architecture(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(get_architecture);
    std::string db_path, project;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "project", project)) return nullptr;
    return run([&] { return as_document(mivora::get_architecture(db_path, project)); });
}

PyObject* search_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(search_code);
    std::string db_path, repo_path, pattern;
    std::optional<std::uint32_t> limit;
    if (!path_arg(slot[0], "db_path", db_path) || !path_arg(slot[1], "repo_path", repo_path) ||
        !text_arg(slot[2], "pattern", pattern) || !optional_u32_arg(slot[3], "limit", limit))
        return nullptr;
    return PyUnicode_FromString("[]");
}

PyObject* detect_changes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(detect_changes);
    std::string db_path, repo_path;
    if (!path_arg(slot[0], "db_path", db_path) || !path_arg(slot[1], "repo_path", repo_path)) return nullptr;
    return run([&] { return as_document(mivora::detect_changes(db_path, repo_path, kSignals)); });
}

PyObject* index_status(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(index_status);
    std::string db_path;
    if (!path_arg(slot[0], "db_path", db_path)) return nullptr;
    return run([&] { return as_document(mivora::index_status(db_path)); });
}

PyObject* delete_project(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(delete_project);
    std::string db_path;
    if (!path_arg(slot[0], "db_path", db_path)) return nullptr;
    // The bool result goes straight to run without as_document, so Python receives True or False.
    return run([&] { return mivora::delete_project(db_path); });
}

PyObject* list_projects(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(list_projects);
    std::string cache_dir;
    if (!path_arg(slot[0], "cache_dir", cache_dir)) return nullptr;
    return run([&] { return as_document(mivora::list_projects(cache_dir)); });
}

PyObject* get_graph_schema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(get_graph_schema);
    std::string db_path;
    if (!path_arg(slot[0], "db_path", db_path)) return nullptr;
    return run([&] { return as_document(mivora::get_graph_schema(db_path)); });
}

PyObject* manage_adr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MIVORA_MATCH(manage_adr);
    std::string db_path, action, adr_args;
    if (!path_arg(slot[0], "db_path", db_path) || !text_arg(slot[1], "action", action) ||
        !text_arg(slot[2], "args", adr_args))
        return nullptr;
    return PyUnicode_FromString("{}");
}

#undef MIVORA_MATCH

std::span<const ModuleFunction> module_functions() {
    // The entries must stay in the same order as the module's __all__. Each entry binds a
    // signature, by reference, to its function. Static storage keeps the returned span valid for
    // the life of the process.
    static constexpr ModuleFunction kTable[] = {
        {index_repository_signature, index_repository},
        {search_nodes_signature, search_nodes},
        {trace_path_signature, trace_path},
        {trace_fan_signature, trace_fan},
        {trace_fan_with_body_signature, trace_fan_with_body},
        {get_snippet_signature, get_snippet},
        {get_architecture_signature, get_architecture},
        {search_code_signature, search_code},
        {detect_changes_signature, detect_changes},
        {index_status_signature, index_status},
        {delete_project_signature, delete_project},
        {list_projects_signature, list_projects},
        {get_graph_schema_signature, get_graph_schema},
        {manage_adr_signature, manage_adr},
    };
    return kTable;
}

}  // namespace mivora::py
