// Runs a program to its end with its output captured: the one child process
// of an indexing run (git, for the co-change history).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace mivora {

struct ProgramOutput {
    bool succeeded = false;  // exited normally with status 0
    std::string standard_output;
};

// Starts program (found by the usual PATH search, no shell) with args, in
// working_dir, with the inherited environment and standard input from
// /dev/null; reads both output streams together until they close, so that
// neither fills up, then waits for the child. Standard error is read and
// dropped. Fails (as a value) when the child cannot be started or its
// output cannot be read; the child is reaped and every descriptor closed
// either way.
Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& working_dir);

}  // namespace mivora
