// The nodes a name typed by a person stands for: exact and partial matches
// ranked by label, the resolution of a name to one node (or to the
// candidates that make it ambiguous), and the nearest names of an unknown one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "graph/graph.h"

namespace mivora {

class GraphStore;

// When one name stands for several nodes, the lower rank comes first:
// Function, then Method, then Class, then every other label.
int label_rank(NodeLabel label);

// What the code defines (a function, method, class ...), as against the
// places it lies in (project, folder, file) and the routes derived from it.
bool is_definition(NodeLabel label);

// Which nodes a name matches exactly.
enum class ExactName : std::uint8_t {
    // The node's name equals it (the rule of trace_fan_with_body).
    Name,
    // The node's name equals it, or its qualified name ends with "::" and
    // it (save, User.save, app/models.py::User.save), with "." and it when it
    // is dotted (Inner.method within Outer), or with "/" and it when it
    // holds "::" (models.py::User.save).
    NameOrTail,
};

struct NameCandidate {
    std::string qualified_name;
    NodeLabel label = NodeLabel::Project;
    std::optional<std::string> file_path;
    std::uint32_t line_start = 0;
};

// What a name matched: its exact matches; only when there are none, the
// nodes whose name contains it in any letter case (exact is then false).
struct NameMatches {
    bool exact = false;
    std::vector<NameCandidate> best;  // at most keep, by label rank, then store order
    std::uint64_t total = 0;          // every node that matched so
    std::uint64_t definitions = 0;    // of them, the definitions (not a project, folder, file or route)
    // Qualified names of the Project nodes seen on the way.
    std::vector<std::string> projects;
};

// One scan of the nodes table.
Result<NameMatches> match_node_names(GraphStore& store, std::string_view name, ExactName rule, std::size_t keep);

inline constexpr std::size_t kShownCandidates = 10;
inline constexpr std::size_t kNearestNames = 5;

enum class NameOutcome : std::uint8_t { Found, Ambiguous, Unknown };

struct NameResolution {
    NameOutcome outcome = NameOutcome::Unknown;
    std::optional<Node> node;               // Found
    std::vector<NameCandidate> candidates;  // Ambiguous: the first kShownCandidates by rank
    std::uint64_t total = 0;                // Ambiguous: how many nodes the name matched
    std::vector<std::string> nearest;       // Unknown: node names a short edit away, nearest first
};

// The node a person means by name: a full qualified name, one relative to
// the project (project, or without it the Project node's name), a relative
// path of a file (app/models.py: its File node) or of a folder with a "/"
// in it (app/api: its Folder node), else the exact matches of ExactName::NameOrTail, else the partial ones. One match
// is Found, and so is the one definition among matches that are otherwise
// folders, files or routes (a test folder named after the function it
// tests does not hide the function); several are Ambiguous. Unknown carries up to kNearestNames
// names within a few edits of it, in any letter case.
Result<NameResolution> resolve_node_name(GraphStore& store, std::string_view name,
                                         std::optional<std::string_view> project);

// The node names within a few edits of name (its last component when it is
// qualified or dotted), nearest first, then in byte order; at most count.
Result<std::vector<std::string>> nearest_node_names(GraphStore& store, std::string_view name, std::size_t count);

}  // namespace mivora
