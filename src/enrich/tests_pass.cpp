// The test-linking pass: TESTS_FILE edges from test files to their subjects.
#include "enrich/tests_pass.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mivora::tests_pass {
namespace {

constexpr std::array<std::string_view, 4> kTestDirectories = {"test", "tests", "spec", "__tests__"};
// Tried in this order; the first that matches decides.
constexpr std::array<std::string_view, 3> kScriptExtensions = {"js", "ts", "tsx"};

// The name of the file that a test file of this name tests, if the name
// follows a test naming convention: test_x.py and x_test.py for Python,
// x.test.ts and x.spec.ts (js, ts, tsx) for scripts.
std::optional<std::string> subject_name(std::string_view name) {
    if (name.size() > 4 && name.starts_with("test_") && name.size() >= 8 && name.ends_with(".py"))
        return std::string(name.substr(5));
    if (name.size() > 7 && name.ends_with("_test.py"))
        return std::string(name.substr(0, name.size() - 8)) + ".py";
    for (const std::string_view extension : kScriptExtensions) {
        for (const std::string_view marker : {std::string_view(".test."), std::string_view(".spec.")}) {
            const std::size_t ending = marker.size() + extension.size();
            if (name.size() >= ending && name.ends_with(extension) &&
                name.substr(name.size() - ending, marker.size()) == marker) {
                std::string subject(name.substr(0, name.size() - ending));
                subject += '.';
                subject += extension;
                return subject;
            }
        }
    }
    return std::nullopt;
}

// Whether a directory component of the path (every one but the last) names a
// test directory.
bool in_test_directory(std::string_view path) {
    for (std::size_t slash = path.find('/'), begin = 0; slash != std::string_view::npos;
         begin = slash + 1, slash = path.find('/', begin)) {
        const std::string_view component = path.substr(begin, slash - begin);
        for (const std::string_view test_dir : kTestDirectories)
            if (component == test_dir) return true;
    }
    return false;
}

std::string_view last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

PassEnd run(CodeGraph& graph, InterruptPoll& poll) {
    std::vector<const Node*> files;
    for (const Node& node : graph.nodes()) {
        if (poll.stop()) return PassEnd::Interrupted;
        if (node.label == NodeLabel::File) files.push_back(&node);
    }

    // Later files of a shared name replace earlier ones.
    std::unordered_map<std::string_view, std::uint64_t> by_name;
    // Fallback targets: the first file outside test directories that ends in
    // each final path component.
    std::unordered_map<std::string_view, std::uint64_t> outside_tests_by_component;
    for (const Node* file : files) {
        if (poll.stop()) return PassEnd::Interrupted;
        by_name[file->name] = file->id;
        if (file->file_path && !in_test_directory(*file->file_path))
            outside_tests_by_component.try_emplace(last_component(*file->file_path), file->id);
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> links;
    for (const Node* file : files) {
        if (poll.stop()) return PassEnd::Interrupted;
        if (const auto subject = subject_name(file->name)) {
            const auto found = by_name.find(*subject);
            if (found != by_name.end() && found->second != file->id) links.emplace_back(file->id, found->second);
        } else if (file->file_path && in_test_directory(*file->file_path)) {
            const auto found = outside_tests_by_component.find(file->name);
            if (found != outside_tests_by_component.end() && found->second != file->id)
                links.emplace_back(file->id, found->second);
        }
    }

    for (const auto& [test_file, tested_file] : links) {
        if (poll.stop()) return PassEnd::Interrupted;
        graph.add_edge(Edge{test_file, tested_file, EdgeType::TestsFile, std::nullopt, {}});
    }
    return PassEnd::Finished;
}

}  // namespace mivora::tests_pass
