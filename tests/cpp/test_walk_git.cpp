// The walk's ignore-file handling against git itself: for many random trees,
// the files the walk lists must be exactly the untracked, not ignored files
// that `git ls-files --others --exclude-standard` reports, less the files
// without a language and those under a skipped directory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "walk/repository_walk.h"
#include "test_walk_tree.h"

using namespace mivora;
using namespace walk_test;

namespace {

// Runs git with args; its standard output, or nothing when it fails.
std::optional<std::string> run_git(const std::vector<std::string>& args) {
    // The child's standard output is redirected into the pipe, and both original ends are closed.
    // The parent's read then sees end of file once git exits.
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        // execvp takes non-const char*, so the arguments are copied into strings that stay alive
        // in the child until the exec. "git" is argv[0] and a null pointer ends the list.
        std::vector<char*> argv;
        std::string git = "git";
        argv.push_back(git.data());
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("git", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file before waiting, so large output cannot fill the pipe and stall git.
    for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A failed exec (exit 127), a non-zero exit from git, or a signal all give nullopt. This is
    // what makes git_available false when git is missing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// git's view of a tree: the untracked files it does not ignore, relative to the top.
std::optional<std::vector<std::string>> git_untracked(const fs::path& top) {
    // -C makes paths relative to top. -z ends each path with NUL instead of quoting odd names.
    // --others with --exclude-standard lists untracked files after applying .gitignore files,
    // info/exclude and the global excludes file.
    auto out = run_git({"-C", top.string(), "ls-files", "-z", "--others", "--exclude-standard"});
    if (!out) return std::nullopt;
    std::vector<std::string> files;
    // Splits on NUL: "a.py\0b/c.py\0" gives "a.py" and "b/c.py", and empty output gives an empty
    // list.
    for (std::size_t start = 0; start < out->size();) {
        const std::size_t end = out->find('\0', start);
        files.push_back(out->substr(start, end - start));
        start = end + 1;
    }
    return files;
}

// What the walk of top/root must list, given git's listing of the whole tree.
std::vector<std::string> expected_walk(const std::vector<std::string>& git_files, const std::string& root) {
    // With an empty root every path passes the prefix test. With root "sub", only paths under
    // "sub/" pass, and they keep the remainder.
    const std::string prefix = root.empty() ? "" : root + "/";
    std::vector<std::string> expected;
    for (const std::string& path : git_files) {
        if (!path.starts_with(prefix)) continue;
        const std::string rel = path.substr(prefix.size());
        if (!language_for_path(rel)) continue;
        bool under_skipped_dir = false;
        // Checks each directory component of rel, but not the final name, in full mode. For
        // example, "src/node_modules/x.js" is excluded because keep_dir rejects "node_modules".
        for (std::size_t start = 0, slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1)
            under_skipped_dir = under_skipped_dir || !keep_dir(rel.substr(start, slash - start), false);
        if (!under_skipped_dir) expected.push_back(rel);
    }
    // Sorted, so it can be compared with the sorted walk and fed to set_difference.
    std::ranges::sort(expected);
    return expected;
}

// A small deterministic generator (the same trees on every platform).
struct Rng {
    std::uint64_t state;
    // The state alone decides the sequence, so one seed always gives the same tree. The shift
    // keeps the high bits of the state.
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    // Reduces next() modulo n; n must be non-zero.
    std::size_t below(std::size_t n) { return next() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) { return items[below(N)]; }
};

// Includes names that also appear as file names or read as ignore syntax ("x.py", "[x]", "#c",
// "!d", "tail " with a trailing space), plus "Src" beside "src" for case. This is where the walk
// and git are most likely to disagree.
const char* const kDirNames[] = {"src",  "lib",   "a",    "b",   "c",     "deep",  "build", "docs",
                                 ".hidden", "sub dir", "x.py", "[x]", "#c", "!d",  "node_modules", "tail ",
                                 "gen",  "keep",  "tmp",  "Src"};

// Includes names that contain glob or ignore-file special characters, a backslash, spaces, a
// non-ASCII letter and uppercase extensions. It also repeats names from kDirNames.
const char* const kFileNames[] = {
    "main.py", "a.py",     "b.js",      "c.ts",     "d.tsx",      "e.jsx",     "keep.py",  "x.txt",
    ".eslintrc.js", "test_a.py", "foo.min.js", "#hash.py", "!bang.py", "a b.py", "trail .py", "[x].py",
    "star*.py", "q?.js",   "back\\slash.py", "UPPER.PY", "x1.js", "x9.ts", "m.mjs", "n.cjs",
    "Main.py", "keep",     "a",         "deep.ts",  "lib.py",     "space .js", "é.py",     "x.py"};

// Mixes ordinary patterns with malformed or borderline lines: an unclosed bracket, a lone
// backslash, an empty line, a lone "!", trailing spaces, a carriage return, and comments, escaped
// or not. Each of these must be read as git reads it.
const char* const kPatterns[] = {
    "*.py", "*.js", "*.ts", "!*.ts", "!*.py", "main.py", "/main.py", "!main.py", "a/", "/a", "a", "b/", "!b/",
    "src/*.ts", "src/", "/src/", "!src/", "**/b.js", "lib/**", "a/**/c.ts", "**/deep/**", "**/deep", "!keep.py",
    "keep.py", "keep/", "!keep/", "[ab].py", "[!a]*.js", "[^b]*.ts", "[a-c]*", "[[:upper:]]*", "\\#hash.py",
    "#hash.py", "\\!bang.py", "!bang.py", "?.py", "x[0-9].js", "x[0-9].ts", "*.tsx   ", "*.jsx\\ ",
    "trail\\ .py", "a\\ b.py", "a b.py", " a.py", "star\\*.py", "star*", "q\\?.js", "\\[x].py", "[x].py",
    "\\[x\\]/", "back\\\\slash.py", "*/", "*/*.py", "!*/", "**", "!**", "/**/e.jsx", "deep/", "!deep/",
    "sub dir/", "sub\\ dir", "*.txt", "d.tsx", "!d.tsx", ".hidden/", ".*", "!.eslintrc.js", "lib/*/", "a/*",
    "!a/keep.py", "*.PY", "tail\\ /", "tail /", "/b.js", "c/*.ts", "x.py/", "!x.py", "*.py/", "Src/", "[s]rc/",
    "!**/keep.py", "**/*.js", "deep/**/*.ts", "*/deep/", "[", "a[", "\\", "# a.py", "", "a.py\r", "!",
    "[!]]*.py", "*[[:digit:]].*", "*.[jt]s", "**/", "/**", "é.py", "\\é.py", "[é].py", "gen", "/gen/",
    "Main.py", "m.*", "!n.cjs", "*s", "*.py\\", "lib/**/", "**/lib/*.py"};

// A random .gitignore-style file of a few lines.
std::string random_ignore_file(Rng& rng) {
    std::string text;
    // One to five lines, each a pattern picked independently.
    const std::size_t lines = 1 + rng.below(5);
    for (std::size_t i = 0; i < lines; ++i) {
        text += rng.pick(kPatterns);
        text += '\n';
    }
    return text;
}

struct RandomTree {
    // Filled in creation order, each directory once.
    std::vector<std::string> dirs;                               // every directory, relative, "" for the top
    // Collected for the mismatch report only.
    std::vector<std::pair<std::string, std::string>> ignore_files;  // path (for reporting), content
};

void fill_directory(Rng& rng, const fs::path& top, const std::string& rel, int depth, RandomTree& tree) {
    tree.dirs.push_back(rel);
    const fs::path dir = rel.empty() ? top : top / rel;
    fs::create_directories(dir);
    // Between one and five picks; repeated picks write the same file again, so a directory may
    // hold fewer files.
    const std::size_t files = 1 + rng.below(5);
    for (std::size_t i = 0; i < files; ++i) write_file(dir / rng.pick(kFileNames));
    if (rng.chance(45)) {
        const std::string text = random_ignore_file(rng);
        write_file(dir / ".gitignore", text);
        tree.ignore_files.push_back({(rel.empty() ? "" : rel + "/") + ".gitignore", text});
    }
    if (depth >= 3) return;
    // Depth 0 gets 0 to 4 subdirectories, depth 1 gets 0 to 2, and depth 2 gets 0 or 1. The check
    // above stops at depth 3.
    const std::size_t subdirs = rng.below(depth == 0 ? 5 : 4 - depth);
    for (std::size_t i = 0; i < subdirs; ++i) {
        const std::string name = rng.pick(kDirNames);
        // A name that exists already, whether a file or a directory filled earlier, is skipped.
        // This is what keeps each directory, and each entry in tree.dirs, to a single filling.
        if (fs::exists(dir / name)) continue;  // a file of that name may be there
        fill_directory(rng, top, rel.empty() ? name : rel + "/" + name, depth + 1, tree);
    }
}

// One indented path per line, so reports and CHECK_EQ failures read as lists.
std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += "  " + p + "\n";
    return out;
}

// Builds tree number seed, compares the walk with git; describes any mismatch.
std::string compare_random_tree(const IsolatedUser& user, std::uint64_t seed) {
    // The seed fully determines the state, so tree number seed can be rebuilt for a report.
    Rng rng{seed * 7919 + 17};
    TempDir dir;
    const fs::path top = dir.path / "repo";
    fs::create_directories(top);
    if (!run_git({"init", "-q", top.string()})) return "git init failed";

    RandomTree tree;
    fill_directory(rng, top, "", 0, tree);
    auto add_source = [&](const fs::path& path, const std::string& label) {
        const std::string text = random_ignore_file(rng);
        write_file(path, text);
        tree.ignore_files.push_back({label, text});
    };
    // Written after git init, since init creates .git.
    if (rng.chance(30)) add_source(top / ".git/info/exclude", ".git/info/exclude");
    // The IsolatedUser is shared across seeds, so the global files written for an earlier tree are
    // removed first.
    fs::remove(fs::path(user.home) / ".gitconfig");
    fs::remove(fs::path(user.xdg) / "git/ignore");
    // The XDG file is used about 20% of the time. Otherwise, about 16% of the time, a ~/.gitconfig
    // names a different excludes file.
    if (rng.chance(20)) {
        add_source(fs::path(user.xdg) / "git/ignore", "global ($XDG_CONFIG_HOME/git/ignore)");
    } else if (rng.chance(20)) {
        write_file(fs::path(user.home) / ".gitconfig", "[core]\n\texcludesFile = ~/global_ignore\n");
        add_source(fs::path(user.home) / "global_ignore", "global (~/.gitconfig core.excludesFile)");
    }

    auto git_files = git_untracked(top);
    if (!git_files) return "git ls-files failed";
    // Mostly the top; sometimes a directory below it that git does not ignore
    // as a whole, so that ignore files above the root come into play.
    std::string root;
    if (rng.chance(30)) {
        std::vector<std::string> candidates;
        // A candidate root is a directory with at least one file git lists below it. Git therefore
        // does not ignore it as a whole, while ignore files above it can still matter.
        for (const std::string& d : tree.dirs)
            if (!d.empty() && std::ranges::any_of(*git_files, [&](const std::string& f) { return f.starts_with(d + "/"); }))
                candidates.push_back(d);
        if (!candidates.empty()) root = candidates[rng.below(candidates.size())];
    }

    const std::vector<std::string> expected = expected_walk(*git_files, root);
    auto walked = walk_repository((root.empty() ? top : top / root).string(), false);
    if (!walked) return "walk failed: " + walked.error().message();
    std::vector<std::string> listed = rel_paths(*walked);
    // Sorted before comparing and before set_difference, which needs both inputs sorted.
    std::ranges::sort(listed);
    if (listed == expected) return "";

    std::vector<std::string> only_walk, only_git;
    std::ranges::set_difference(listed, expected, std::back_inserter(only_walk));
    std::ranges::set_difference(expected, listed, std::back_inserter(only_git));
    std::string report = "tree " + std::to_string(seed) + ", root \"" + root + "\"\n";
    // The report carries every ignore file's text, so a mismatch can be reproduced by hand.
    for (const auto& [path, text] : tree.ignore_files) report += "--- " + path + "\n" + text;
    report += "listed by the walk only:\n" + joined(only_walk) + "listed by git only:\n" + joined(only_git);
    return report;
}

bool git_available() { return run_git({"--version"}).has_value(); }

}  // namespace

TEST(random_trees_agree_with_git) {
    CHECK(git_available());
    IsolatedUser user;
    int mismatches = 0;
    // Stops after three mismatches, so output stays bounded. Without git every seed returns "git
    // init failed", which also ends the loop after three seeds.
    for (std::uint64_t seed = 0; seed < 200 && mismatches < 3; ++seed) {
        const std::string report = compare_random_tree(user, seed);
        if (report.empty()) continue;
        ++mismatches;
        // Comparing with an empty string prints the whole report on failure.
        CHECK_EQ(report, std::string());
    }
}

TEST(global_excludes_file_agrees_with_git) {
    IsolatedUser user;
    TempDir dir;
    const fs::path top = dir.path / "repo";
    CHECK(run_git({"init", "-q", top.string()}).has_value());
    make_tree(top, {"a.py", "b.js", "c.ts", "src/d.py", "src/e.js", "keep/f.ts"});
    write_file(fs::path(user.home) / ".gitconfig", "[core]\n\texcludesFile = ~/global_ignore\n");
    // The setting overrides $XDG_CONFIG_HOME/git/ignore, so its *.py is not applied. /a.py drops
    // a.py, *.js drops b.js and src/e.js, and keep/ drops keep/f.ts, leaving c.ts and src/d.py.
    write_file(fs::path(user.home) / "global_ignore", "*.js\nkeep/\n/a.py\n");
    write_file(fs::path(user.xdg) / "git/ignore", "*.py\n");  // overridden by the setting
    auto git_files = git_untracked(top);
    CHECK(git_files.has_value());
    if (!git_files) return;
    const std::vector<std::string> expected = expected_walk(*git_files, "");
    // Pins git's own answer, so a setup that did not take effect is caught before the walk is
    // compared.
    CHECK_EQ(joined(expected), joined({"c.ts", "src/d.py"}));
    auto walked = walk_repository(top.string(), false);
    CHECK(walked.has_value());
    // Not sorted first: this relies on the walk returning files in byte order of rel_path,
    // matching the sorted expectation.
    if (walked) CHECK_EQ(joined(rel_paths(*walked)), joined(expected));
}

CHECK_MAIN
