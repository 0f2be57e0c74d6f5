// Glob matching and ignore-file patterns, case by case.
#include <string>

#include "check.h"
#include "walk/gitignore.h"
#include "walk/gitignore_glob.h"

using namespace mivora;

namespace {

struct GlobCase {
    const char* glob;
    const char* text;
    bool matches;
};

const GlobCase kGlobCases[] = {
    // "*" and "?" never cross "/".
    {"*.py", "a.py", true},
    {"*.py", "dir/a.py", false},
    {"*", "", true},
    {"a?c", "abc", true},
    {"a?c", "a/c", false},
    {"a?c", "ac", false},
    {"*/b", "a/b", true},
    {"*/b", "a/c/b", false},
    {"a/*", "a/b/c", false},
    {"a*b*c", "aXbYc", true},
    {"a*b*c", "aXb/c", false},
    // Classes: members, ranges, negation with "!" or "^", POSIX names, "]" first.
    {"[abc].py", "b.py", true},
    {"[abc].py", "d.py", false},
    {"[a-c]x", "bx", true},
    {"[a-c]x", "dx", false},
    {"[!a-c]x", "dx", true},
    {"[^a-c]x", "bx", false},
    {"[]]", "]", true},
    {"[!]]", "a", true},
    {"[!]]", "]", false},
    {"[a-]", "-", true},
    {"[[:digit:]]x", "7x", true},
    {"[[:alpha:]]", "7", false},
    {"[[:upper:][:digit:]]", "Q", true},
    {"[[:bogus:]]", "b", false},
    {"[abc", "a", false},
    {"a[/]b", "a/b", false},
    {"[\\]]", "]", true},
    {"[a\\-z]", "-", true},
    {"[a\\-z]", "m", false},
    // Escapes.
    {"\\*", "*", true},
    {"\\*", "x", false},
    {"\\[x]", "[x]", true},
    {"a\\", "a", false},
    {"a\\", "a\\", false},
    // "**" as a whole component crosses directories; elsewhere it is "*".
    {"**/foo", "foo", true},
    {"**/foo", "a/b/foo", true},
    {"**/foo", "afoo", false},
    {"a/**/b", "a/b", true},
    {"a/**/b", "a/x/y/b", true},
    {"a/**/b", "a/xb", false},
    {"a/**", "a/x/y", true},
    {"a/**", "a", false},
    {"**", "a/b/c", true},
    {"a**b", "axxb", true},
    {"a**b", "ax/xb", false},
    {"x/**b", "x/ab", true},
    {"x/**b", "x/a/b", false},
    {"a/**/**/b", "a/b", true},
    {"**/*.py", "deep/er/x.py", true},
    // Backtracking that must fail without blowing up.
    {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    {"**/a/**/a/**/a/**/b", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/c", false},
    {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.py", false},
    {"*a*a*a*", "xaya.aa", true},
    // The last star grows; when it meets "/", the last "**" takes a directory.
    {"a*b*c", "abXbc", true},
    {"**/x*y/z", "p/xq/xwy/z", true},
    {"**/x*y/z", "p/xq/y/zz", false},
    {"a/**/b*/c", "a/b/b/bq/c", true},
    {"**\\/b", "x/y/b", true},
    {"**\\/b", "b", false},
    {"**/", "a/", true},
};

struct RulesCase {
    const char* file_text;
    const char* path;
    bool is_dir;
    IgnoreVerdict verdict;
};

constexpr auto kIgnored = IgnoreVerdict::Ignored;
constexpr auto kKept = IgnoreVerdict::Kept;
constexpr auto kNone = IgnoreVerdict::Unmatched;

const RulesCase kRulesCases[] = {
    // A pattern without "/" matches the final component at any depth.
    {"*.py\n", "a/b.py", false, kIgnored},
    {"b.py\n", "a/b.py", false, kIgnored},
    // A leading or middle "/" anchors to the file's directory.
    {"/a.py\n", "a.py", false, kIgnored},
    {"/a.py\n", "x/a.py", false, kNone},
    {"a/b.py\n", "a/b.py", false, kIgnored},
    {"a/b.py\n", "x/a/b.py", false, kNone},
    {"a/*.py\n", "a/b.py", false, kIgnored},
    // A trailing "/" limits to directories but does not anchor.
    {"build/\n", "build", true, kIgnored},
    {"build/\n", "x/build", true, kIgnored},
    {"build/\n", "build", false, kNone},
    {"/build/\n", "x/build", true, kNone},
    // The last matching line decides, negated or not.
    {"*.py\n!keep.py\n", "keep.py", false, kKept},
    {"!keep.py\n*.py\n", "keep.py", false, kIgnored},
    {"*.py\n!keep.py\n", "other.py", false, kIgnored},
    // Comments, escapes, blank lines.
    {"# hash\n", "# hash", false, kNone},
    {"\\#hash\n", "#hash", false, kIgnored},
    {"\\!bang\n", "!bang", false, kIgnored},
    {"\n\n   \n", "   ", false, kNone},
    {"!\n", "x", false, kNone},
    {"/\n", "x", true, kNone},
    // Trailing spaces are trimmed unless escaped; leading ones count.
    {"foo   \n", "foo", false, kIgnored},
    {"foo\\ \n", "foo ", false, kIgnored},
    {"foo\\ \n", "foo", false, kNone},
    {"foo\\  \n", "foo ", false, kIgnored},
    {" foo\n", "foo", false, kNone},
    {" foo\n", " foo", false, kIgnored},
    {"foo\t\n", "foo", false, kNone},
    // CRLF line ends and a byte-order mark.
    {"foo\r\nbar\r\n", "bar", false, kIgnored},
    {"\xEF\xBB\xBF" "foo\n", "foo", false, kIgnored},
    // "**" forms.
    {"a/**/c.py\n", "a/c.py", false, kIgnored},
    {"a/**/c.py\n", "a/x/y/c.py", false, kIgnored},
    {"**/b\n", "x/y/b", true, kIgnored},
    {"lib/**\n", "lib/x/y.py", false, kIgnored},
    {"lib/**\n", "lib", true, kNone},
    // Literal patterns with escapes behave like their globs.
    {"a\\*b\n", "a*b", false, kIgnored},
    {"a\\*b\n", "axb", false, kNone},
    {"*.\\py\n", "x.py", false, kIgnored},
    {"*\n", "any/thing", false, kIgnored},
};

const char* verdict_name(IgnoreVerdict v) {
    switch (v) {
        case IgnoreVerdict::Unmatched: return "unmatched";
        case IgnoreVerdict::Ignored: return "ignored";
        case IgnoreVerdict::Kept: return "kept";
    }
    return "?";
}

}  // namespace

TEST(glob_cases) {
    for (const GlobCase& c : kGlobCases)
        CHECK_EQ(std::string(c.glob) + " ~ " + c.text + " -> " + (glob_matches(c.glob, c.text) ? "yes" : "no"),
                 std::string(c.glob) + " ~ " + c.text + " -> " + (c.matches ? "yes" : "no"));
}

TEST(ignore_rule_cases) {
    for (const RulesCase& c : kRulesCases) {
        const IgnoreRules rules = parse_ignore_rules(c.file_text);
        const std::string label = std::string("[") + c.file_text + "] " + c.path + (c.is_dir ? "/" : "") + " -> ";
        CHECK_EQ(label + verdict_name(match_ignore_rules(rules, c.path, c.is_dir)), label + verdict_name(c.verdict));
    }
}

TEST(lines_that_cannot_match_compile_to_nothing) {
    CHECK_EQ(parse_ignore_rules("# only a comment\n\n   \n!\n/\n").patterns.size(), std::size_t{0});
    CHECK_EQ(parse_ignore_rules("a\nb\r\nc").patterns.size(), std::size_t{3});
}

CHECK_MAIN
