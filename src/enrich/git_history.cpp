#include "enrich/git_history.h"

namespace mivora::git_history {

// Git co-change history: not implemented yet, adds nothing and starts no
// process.
void run(CodeGraph& /*graph*/, const std::string& /*root_path*/) {}

}  // namespace mivora::git_history
