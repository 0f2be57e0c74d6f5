// Runs a program with its output streamed to the caller, bounded in time and
// stopped on an interrupt: the one child process of an indexing run (git,
// for the co-change history).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"

namespace mivora {

// How a child run ended.
enum class ProgramEnd : std::uint8_t {
    Succeeded,    // exited normally with status 0
    Failed,       // exited with another status, or was killed by a signal
    TimedOut,     // still running at the time limit: stopped
    Interrupted,  // poll said stop: stopped
};

// Receives the child's standard output piece by piece, as it arrives (a
// piece may end anywhere, even inside a character).
using OutputSink = std::function<void(std::string_view piece)>;

// Starts program (found by the usual PATH search, no shell) with args, in
// working_dir, with the inherited environment, standard input and standard
// error on /dev/null (nothing of the child reaches the caller's streams),
// and in a process group of its own. Standard output goes to on_output on
// this thread; between pieces, at least every kInterruptCheckInterval,
// poll is asked and the time limit checked. The child is stopped when
// either says so, and when it has exited while a descendant still holds its
// output open (once what it wrote has been read): stopping kills its whole
// process group. Fails (as a value) when the child cannot be started or its
// output cannot be read. The child is reaped and every descriptor closed
// however the run ends, an exception from on_output included.
Result<ProgramEnd> run_program(const std::string& program, const std::vector<std::string>& args,
                               const std::string& working_dir, std::chrono::milliseconds time_limit,
                               InterruptPoll& poll, const OutputSink& on_output);

}  // namespace mivora
