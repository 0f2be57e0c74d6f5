// What every function of mivora._graph needs around its C++ work: the
// released interpreter lock with its signal check, errors raised as Python
// exceptions, and the path argument converter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/interrupt.h"

namespace mivora::graph_ext {

// ---------------------------------------------------------------------------
// The interpreter lock

// Once the interpreter shuts down, a thread other than the one ending it that
// takes the lock back is ended by the interpreter with a forced unwind, and a
// C++ frame that may not throw turns that into std::terminate. So no call
// takes the lock back after the exit hook (register_exit_hook) has run: it
// answers false instead, and the call's thread waits for the process to end.
bool retake_lock(PyThreadState* state);

// The thread of a call that may not take the lock back waits here, forever.
[[noreturn]] void wait_for_process_end();

// Registers, with the atexit module, the hook that closes retake_lock before
// the interpreter shuts down (once per initialisation of the module); 0 with
// an exception set on failure.
int register_exit_hook();

// Holds the interpreter lock released while the C++ work of one call runs.
// The Interrupt it hands out takes the lock back for each signal check (the
// work asks at most every kInterruptCheckInterval), so Ctrl-C stops a long
// walk; the exception that the check raised waits in the thread state. While
// the interpreter shuts down the check answers "stop" without the lock, and
// the call's thread never returns.
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() {
        if (!retake_lock(state_)) wait_for_process_end();
    }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    Interrupt interrupt() { return Interrupt{&ReleasedLock::signal_raised, this}; }

private:
    static bool signal_raised(void* context) {
        auto* self = static_cast<ReleasedLock*>(context);
        if (!retake_lock(self->state_)) return true;
        const bool raised = PyErr_CheckSignals() != 0;
        self->state_ = PyEval_SaveThread();
        return raised;
    }

    PyThreadState* state_;
};

// work(interrupt) run without the interpreter lock. An exception it throws
// leaves only after the lock is held again.
template <class Work>
auto without_lock(Work&& work) {
    ReleasedLock released;
    return work(released.interrupt());
}


// ---------------------------------------------------------------------------
// Errors

void raise_text(PyObject* type, std::string_view message);

// Interrupted leaves the exception that the signal check raised.
PyObject* raise_core_error(const CoreError& error);

// An escaping C++ exception (memory, a broken invariant) as a Python one.
template <class Body>
PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& fault) {
        raise_text(PyExc_RuntimeError, std::string("internal fault: ") + fault.what());
    } catch (...) {
        raise_text(PyExc_RuntimeError, "internal fault");
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Argument converters (for the "O&" format unit): 1 on success, 0 with an
// exception set.

// str, bytes or os.PathLike, as the file system's bytes.
int path_converter(PyObject* object, void* out);
// None, or as path_converter into a std::optional<std::string>.
int optional_path_converter(PyObject* object, void* out);
// A str as UTF-8 text; what names the argument in the TypeError.
int text_converter(PyObject* object, std::string& out, const char* what);

// A function taking (self, args, kwargs) as the PyCFunction a method table holds.
template <PyObject* (*Function)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Function));
}

}  // namespace mivora::graph_ext
