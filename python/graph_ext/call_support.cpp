// The interpreter lock taken back only while the interpreter is not shutting
// down, errors raised as Python exceptions, and the path and text argument
// converters.
#include "python/graph_ext/call_support.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "python/graph_ext/graph_objects.h"

namespace mivora::graph_ext {
namespace {

// Whether calls may still take the interpreter lock back. Never destroyed:
// the threads of calls still running read it while the process exits.
struct ExitGate {
    std::mutex mutex;
    std::condition_variable settled;  // retaking fell to 0
    bool closed = false;              // the exit hook has run
    std::thread::id closing_thread;   // the one that ran it, which ends the interpreter
    int retaking = 0;                 // threads between the check and holding the lock
};

ExitGate& exit_gate() {
    static ExitGate& gate = *new ExitGate;
    return gate;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A forked child has only the thread that forked: none of the parent's other
// threads is retaking the lock there, and the mutex may have been held by one.
void reset_gate_in_child() {
    ExitGate& gate = exit_gate();
    new (&gate.mutex) std::mutex;
    new (&gate.settled) std::condition_variable;
    gate.retaking = 0;
}

// atexit runs this before the interpreter starts shutting down (after the
// non-daemon threads were joined): it closes the gate, then lets the threads
// already past the check take the lock and leave their check, so that none
// is waiting for the lock when the shutdown begins.
PyObject* close_exit_gate(PyObject*, PyObject*) {
    ExitGate& gate = exit_gate();
    PyThreadState* state = PyEval_SaveThread();
    {
        // Released before the lock is taken back: a thread that has just
        // taken it waits for this mutex to leave its check.
        std::unique_lock lock(gate.mutex);
        gate.closed = true;
        gate.closing_thread = std::this_thread::get_id();
        gate.settled.wait(lock, [&] { return gate.retaking == 0; });
    }
    PyEval_RestoreThread(state);
    Py_RETURN_NONE;
}

PyMethodDef kCloseExitGate = {"_close_exit_gate", close_exit_gate, METH_NOARGS,
                              "Stops mivora._graph calls from taking the interpreter lock back at exit."};

}  // namespace

bool retake_lock(PyThreadState* state) {
    ExitGate& gate = exit_gate();
    {
        const std::lock_guard lock(gate.mutex);
        // Without the hook (atexit cleared) the runtime's own flag is the
        // best there is.
        const bool refused =
            gate.closed ? std::this_thread::get_id() != gate.closing_thread : interpreter_finalizing();
        if (refused) return false;
        ++gate.retaking;
    }
    PyEval_RestoreThread(state);
    const std::lock_guard lock(gate.mutex);
    if (--gate.retaking == 0) gate.settled.notify_all();
    return true;
}

void wait_for_process_end() {
    for (;;) ::pause();
}

int register_exit_hook() {
    static const bool fork_handler = ::pthread_atfork(nullptr, nullptr, reset_gate_in_child) == 0;
    if (!fork_handler) {
        PyErr_SetString(PyExc_OSError, "cannot register the fork handler of mivora._graph");
        return 0;
    }
    PyRef atexit(PyImport_ImportModule("atexit"));
    if (!atexit) return 0;
    PyRef hook(PyCFunction_New(&kCloseExitGate, nullptr));
    if (!hook) return 0;
    PyRef done(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!done) return 0;
    // An interpreter started again in the same process opens the gate anew;
    // the threads of the one before stay where they wait.
    ExitGate& gate = exit_gate();
    const std::lock_guard lock(gate.mutex);
    gate.closed = false;
    return 1;
}

void raise_text(PyObject* type, std::string_view message) {
    if (PyRef text = text_object(message)) PyErr_SetObject(type, text.get());
}

PyObject* raise_core_error(const CoreError& error) {
    if (error.kind == ErrorKind::Interrupted) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    raise_text(PyExc_RuntimeError, error.message());
    return nullptr;
}

int path_converter(PyObject* object, void* out) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(object, &bytes)) return 0;
    PyRef owned(bytes);
    *static_cast<std::string*>(out) =
        std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    return 1;
}

int optional_path_converter(PyObject* object, void* out) {
    auto& path = *static_cast<std::optional<std::string>*>(out);
    if (object == Py_None) return 1;
    path.emplace();
    return path_converter(object, &*path);
}

int text_converter(PyObject* object, std::string& out, const char* what) {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, not %.100s", what, Py_TYPE(object)->tp_name);
        return 0;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) return 0;
    out.assign(text, static_cast<std::size_t>(size));
    return 1;
}

}  // namespace mivora::graph_ext
