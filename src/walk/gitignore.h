// Ignore files with gitignore syntax: compiling their lines into patterns and
// asking which pattern, if any, decides about a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivora {

enum class PatternShape : std::uint8_t {
    Exact,     // plain text, compared whole
    EndsWith,  // "*" followed by plain text: a suffix test
    Glob,      // anything else, through glob_matches
};

// One line of an ignore file, compiled.
struct IgnorePattern {
    // The glob without "!", leading "/" and trailing "/"; for Exact and
    // EndsWith the unescaped text to compare.
    std::string text;
    PatternShape shape = PatternShape::Glob;
    bool negated = false;        // "!": a match re-includes the path
    bool dir_only = false;       // trailing "/": matches directories only
    bool basename_only = false;  // no "/" inside: matched against the final component
};

// The patterns of one ignore file, in file order.
struct IgnoreRules {
    std::vector<IgnorePattern> patterns;
};

enum class IgnoreVerdict : std::uint8_t { Unmatched, Ignored, Kept };

IgnoreRules parse_ignore_rules(std::string_view file_text);

// The verdict of the last pattern that matches rel_path, the path relative to
// the ignore file's directory ("/" separators, no leading "/").
IgnoreVerdict match_ignore_rules(const IgnoreRules& rules, std::string_view rel_path, bool is_dir);

}  // namespace mivora
