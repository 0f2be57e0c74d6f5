// The interpreter lock let go while C++ work runs, and the signal check that
// takes it back for a moment.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/interrupt.h"

namespace mivora::graph_ext {

// Holds the interpreter lock released for its scope. The Interrupt it hands
// out takes the lock back for each signal check (asked on the calling thread
// at most every kInterruptCheckInterval), so Ctrl-C stops long work; the
// exception that the check raised waits in the thread state.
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

}  // namespace mivora::graph_ext
