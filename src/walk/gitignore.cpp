// Compiling ignore-file lines into patterns and matching paths against them.
#include "walk/gitignore.h"

#include <optional>

#include "walk/gitignore_glob.h"

namespace mivora {
namespace {

// Trailing spaces go, except one written as "\ ". A line ending in a lone
// "\" is left alone (its pattern can never match).
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t keep = line.size();
    bool in_space_run = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (!in_space_run) keep = i;
            in_space_run = true;
            continue;
        }
        // A backslash consumes the byte after it, so an escaped space never starts a trailing run
        // and is kept. If the backslash is the last byte, the whole line comes back untrimmed.
        if (line[i] == '\\') {
            if (++i == line.size()) return line;
        }
        in_space_run = false;
        keep = line.size();
    }
    return line.substr(0, keep);
}

// The unescaped text of a glob without wildcards; nothing when it has one or
// ends in a dangling "\".
std::optional<std::string> plain_text_of(std::string_view glob) {
    std::string text;
    text.reserve(glob.size());
    for (std::size_t i = 0; i < glob.size(); ++i) {
        const char c = glob[i];
        if (c == '*' || c == '?' || c == '[') return std::nullopt;
        if (c == '\\') {
            if (++i == glob.size()) return std::nullopt;
            text += glob[i];
        } else {
            text += c;
        }
    }
    return text;
}

std::optional<IgnorePattern> compile_line(std::string_view line) {
    // Only a "#" in the very first byte makes a comment, and this check runs before trimming.
    // "\#x" therefore compiles to a pattern for the literal "#x".
    if (line.empty() || line.front() == '#') return std::nullopt;
    line = trim_trailing_spaces(line);
    IgnorePattern pattern;
    // Negation is stripped before the trailing slash, so "!build/" becomes a negated,
    // directory-only pattern.
    if (!line.empty() && line.front() == '!') {
        pattern.negated = true;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
        pattern.dir_only = true;
        line.remove_suffix(1);
    }
    if (line.empty()) return std::nullopt;  // matches no path
    // This is decided after the trailing slash is gone, so "build/" still matches by basename. The
    // leading "/" of "/build" is then dropped: the pattern stays anchored to the ignore file's
    // directory through basename_only being false.
    pattern.basename_only = line.find('/') == std::string_view::npos;
    if (!pattern.basename_only && line.front() == '/') line.remove_prefix(1);

    if (auto plain = plain_text_of(line)) {
        pattern.shape = PatternShape::Exact;
        pattern.text = std::move(*plain);
    } else if (auto tail = plain_text_of(line.substr(1));
               pattern.basename_only && line.front() == '*' && tail) {
        pattern.shape = PatternShape::EndsWith;
        pattern.text = std::move(*tail);
    } else {
        pattern.shape = PatternShape::Glob;
        pattern.text = std::string(line);
    }
    return pattern;
}

bool pattern_matches(const IgnorePattern& pattern, std::string_view subject) {
    switch (pattern.shape) {
        case PatternShape::Exact: return subject == pattern.text;
        case PatternShape::EndsWith:
            // Empty text, from a lone "*", matches every subject. The last-byte test rejects most
            // subjects before the full suffix comparison.
            return pattern.text.empty() ||
                   (!subject.empty() && subject.back() == pattern.text.back() && subject.ends_with(pattern.text));
        case PatternShape::Glob: return glob_matches(pattern.text, subject);
    }
    return false;
}

}  // namespace

IgnoreRules parse_ignore_rules(std::string_view file_text) {
    // A UTF-8 byte order mark is skipped only at the start of the file.
    if (file_text.starts_with("\xEF\xBB\xBF")) file_text.remove_prefix(3);
    IgnoreRules rules;
    while (!file_text.empty()) {
        const std::size_t newline = file_text.find('\n');
        std::string_view line = file_text.substr(0, newline);
        file_text.remove_prefix(newline == std::string_view::npos ? file_text.size() : newline + 1);
        // A "\r" before "\n" is dropped, so CRLF files compile the same as LF files. A last line
        // without a newline is still compiled.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A NUL ends the pattern, as it would in a C string.
        line = line.substr(0, line.find('\0'));
        if (auto pattern = compile_line(line)) rules.patterns.push_back(std::move(*pattern));
    }
    return rules;
}

IgnoreVerdict match_ignore_rules(const IgnoreRules& rules, std::string_view rel_path, bool is_dir) {
    const std::size_t slash = rel_path.rfind('/');
    const std::string_view basename =
        slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    // Patterns are scanned from last to first, so a later line overrides an earlier one. With
    // "*.log" then "!keep.log", keep.log is Kept.
    for (auto it = rules.patterns.rbegin(); it != rules.patterns.rend(); ++it) {
        // A directory-only pattern is skipped for files, so a file named build falls through to
        // earlier patterns instead of being decided here.
        if (it->dir_only && !is_dir) continue;
        if (pattern_matches(*it, it->basename_only ? basename : rel_path))
            return it->negated ? IgnoreVerdict::Kept : IgnoreVerdict::Ignored;
    }
    return IgnoreVerdict::Unmatched;
}

}  // namespace mivora
