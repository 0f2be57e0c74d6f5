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

// Holds the interpreter lock released while the C++ work of one call runs.
// The Interrupt it hands out takes the lock back for each signal check (the
// work asks at most every kInterruptCheckInterval), so Ctrl-C stops a long
// walk; the exception that the check raised waits in the thread state.
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    Interrupt interrupt() { return Interrupt{&ReleasedLock::signal_raised, this}; }

private:
    static bool signal_raised(void* context) {
        auto* self = static_cast<ReleasedLock*>(context);
        PyEval_RestoreThread(self->state_);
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
