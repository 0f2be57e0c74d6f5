// The repository walk: skip lists, modes, ignore files, links, odd names,
// root spellings and failures.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "check.h"
#include "core/fs.h"
#include "walk/repository_walk.h"
#include "walk/skip_lists.h"
#include "test_walk_tree.h"

using namespace mivora;
using namespace walk_test;

namespace {

// Builds a set from the array: its size equals N only when no two entries are equal, and the
// contains check rules out an empty entry. For example, {"a", "a"} gives a set of size 1, not 2,
// so the result is false.
template <std::size_t N>
bool all_distinct_and_non_empty(const std::string_view (&list)[N]) {
    std::set<std::string_view> seen(std::begin(list), std::end(list));
    return seen.size() == N && !seen.contains("");
}

// One row for keep_dir or skip_file: the name passed in, whether fast mode is on, and the result
// the call must return.
struct NameCase {
    const char* name;
    bool fast;
    bool expected;
};

// Here expected tells whether keep_dir keeps the directory. Matching is exact and case-sensitive:
// "Node_Modules" and "node_modules2" are kept. The mode matters too: "docs" is kept in full mode
// but dropped in fast mode.
const NameCase kKeepDirCases[] = {
    {".git", false, false},       {"node_modules", false, false}, {".venv", false, false},
    {"vendor", false, false},     {"docs", false, true},          {"docs", true, false},
    {"scripts", true, false},     {"Docs", true, true},           {"Node_Modules", false, true},
    {"src", true, true},          {"node_modules2", false, true}, {".github", true, true},
};

// Here expected tells whether skip_file drops the file. The ".o" and "o" rows show that a name
// equal to a dotted ending is dropped, while the bare letters without the dot are kept.
const NameCase kSkipFileCases[] = {
    // Never listed, in either mode.
    {"a.pyc", false, true},
    {"dir/a.py~", false, true},
    {"x.o", false, true},
    {".o", false, true},
    {"o", false, false},
    {"data.sqlite3", false, true},
    // Listed in full mode, left out in fast mode.
    {"app.test.ts", false, false},
    {"app.test.ts", true, true},
    {"ui/Button.stories.tsx", true, true},
    {"types.d.ts", true, true},
    {"mock_client.py", true, true},
    {"api_pb2.py", true, true},
    {"lib.min.js", true, true},
    {"LICENSE", true, true},
    {"sub/package-lock.json", true, true},
    {"release.tar.gz", true, true},
    // Case matters; only the final component counts.
    {"license", true, false},
    {"Lib.MIN.js", true, false},
    {"mock_dir/real.py", true, false},
    {"main.py", true, false},
    // The final component: trailing "/" and "." are passed over.
    {"x.pyc/", false, true},
    {"x.pyc/.", false, true},
    // No final component, or one that is not UTF-8: kept.
    {"", false, false},
    {"a.pyc/..", false, false},
    {"/", false, false},
    {"mock_\xff.py", true, false},
    {"dir/\xff.pyc", false, false},
};

// Folds the row and a result into one string, so a failing CHECK_EQ shows which row failed, e.g.
// "docs fast -> true" against "docs fast -> false".
std::string show_case(const NameCase& c, bool result) {
    return std::string(c.name) + (c.fast ? " fast" : " full") + " -> " + (result ? "true" : "false");
}

// One tree, then the listing of a root below it. Paths beginning with "~/"
// go to the isolated HOME and "$XDG/" to the XDG config directory; a path
// ending in "/" is a directory.
struct IgnoreCase {
    // Put in front of both sides of the comparison, so a failure names its case.
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    // An empty root walks the tree's top itself.
    std::string root;                                        // relative to the tree
    // Space-separated relative paths, in the form walk_text produces.
    std::string expected;
};

// Shared body for every listed source file; the filters under test look only at names, so its
// content does not matter.
const std::string kSource = "x = 1\n";

// Each case runs with a fresh IsolatedUser and TempDir, so HOME, the XDG directory and ignore
// files never carry over between cases. A ".git/" or ".jj/" entry only creates an empty directory,
// and these cases expect that alone to make the tree a work tree.
const IgnoreCase kIgnoreCases[] = {
    {"a .gitignore outside any work tree has no effect",
     {{".gitignore", "a.py\n"}, {"a.py", kSource}, {"b.py", kSource}}, "", "a.py b.py"},
    {"a .gitignore inside a git work tree is honoured",
     {{".git/", ""}, {".gitignore", "a.py\n"}, {"a.py", kSource}, {"b.py", kSource}}, "", "b.py"},
    {"a .jj entry makes a work tree too",
     {{".jj/", ""}, {".gitignore", "a.py\n"}, {"a.py", kSource}, {"b.py", kSource}}, "", "b.py"},
    {".ignore is honoured outside a work tree",
     {{".ignore", "a.py\n"}, {"a.py", kSource}, {"b.py", kSource}}, "", "b.py"},
    {".ignore outranks .gitignore in the same directory",
     {{".git/", ""}, {".gitignore", "*.py\n"}, {".ignore", "!keep.py\n"}, {"keep.py", kSource}, {"x.py", kSource}},
     "", "keep.py"},
    {".ignore at the top outranks a deeper .gitignore",
     {{".git/", ""}, {".ignore", "!keep.py\n"}, {"sub/.gitignore", "keep.py\n"}, {"sub/keep.py", kSource}},
     "", "sub/keep.py"},
    {"a deeper .gitignore outranks a shallower one",
     {{".git/", ""}, {".gitignore", "*.py\n"}, {"sub/.gitignore", "!*.py\n"}, {"a.py", kSource},
      {"sub/b.py", kSource}},
     "", "sub/b.py"},
    {".gitignore outranks info/exclude",
     {{".git/info/exclude", "*.py\n"}, {".gitignore", "!keep.py\n"}, {"keep.py", kSource}, {"x.py", kSource}},
     "", "keep.py"},
    {"info/exclude outranks the global excludes file",
     {{"$XDG/git/ignore", "*.py\n"}, {".git/info/exclude", "!keep.py\n"}, {"keep.py", kSource}, {"x.py", kSource}},
     "", "keep.py"},
    {"the global excludes file named by ~/.gitconfig, with ~ expanded",
     {{"~/.gitconfig", "[core]\n\texcludesFile = ~/my_ignore\n"}, {"~/my_ignore", "*.js\n"},
      {"$XDG/git/ignore", "*.py\n"}, {".git/", ""}, {"a.js", kSource}, {"b.py", kSource}},
     "", "b.py"},
    {"the global excludes file counts only inside a work tree",
     {{"$XDG/git/ignore", "*.py\n"}, {"a.py", kSource}}, "", "a.py"},
    {"the content of an ignored directory cannot be re-included",
     {{".git/", ""}, {".gitignore", "lib/\n!lib/a.py\n"}, {"lib/a.py", kSource}, {"b.py", kSource}}, "", "b.py"},
    {"ignore files between the work tree's top and the root count",
     {{".git/", ""}, {".gitignore", "sub/skip.py\n*.gen.py\n"}, {".ignore", "/sub/deep/\n"},
      {"sub/skip.py", kSource}, {"sub/x.gen.py", kSource}, {"sub/keep.py", kSource}, {"sub/deep/a.py", kSource}},
     "sub", "keep.py"},
    {"a .gitignore above the work tree's top is not read",
     {{".gitignore", "*.py\n"}, {"repo/.git/", ""}, {"repo/a.py", kSource}}, "repo", "a.py"},
    {"anchored patterns are relative to their file's directory",
     {{".git/", ""}, {"sub/.gitignore", "/a.py\n"}, {"sub/a.py", kSource}, {"sub/deeper/a.py", kSource},
      {"a.py", kSource}},
     "", "a.py sub/deeper/a.py"},
    {"a pattern ending in / matches directories only",
     {{".git/", ""}, {".gitignore", "*.py/\n"}, {"pkg.py/inner.js", kSource}, {"mod.py", kSource}}, "", "mod.py"},
    {"a nested repository's info/exclude applies below it",
     {{".git/", ""}, {"inner/.git/info/exclude", "*.js\n"}, {"inner/a.js", kSource}, {"a.js", kSource}},
     "", "a.js"},
};

// Maps each path by its prefix: "~/my_ignore" becomes user.home/my_ignore (substr(2) drops "~/"),
// "$XDG/git/ignore" becomes user.xdg/git/ignore (substr(5) drops "$XDG/"), and any other path goes
// under the tree.
void build_case_tree(const IsolatedUser& user, const fs::path& tree, const IgnoreCase& c) {
    for (const auto& [path, content] : c.files) {
        fs::path target = path.starts_with("~/")     ? fs::path(user.home) / path.substr(2)
                          : path.starts_with("$XDG/") ? fs::path(user.xdg) / path.substr(5)
                                                      : tree / path;
        // A directory entry carries no content; create_directories also makes any missing parents.
        if (path.ends_with('/')) fs::create_directories(target);
        else write_file(target, content);
    }
}

// Runs the walk in a child process with the unprivileged uid and gid 65534
// (permission bits do not stop root) and returns its walk_text.
std::string walk_text_as_nobody(const fs::path& root) {
    // The pipe carries the child's walk_text back to the parent, since the child's memory is
    // separate after fork.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "<pipe failed>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Supplementary groups are cleared and the gid is set before the uid, because after setuid
        // drops root the process can no longer change its groups. Any failure exits with 2, which
        // the parent reports as "<child failed>".
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::string text = walk_text(root);
        // The whole text must go out in one write; a short write exits with 3.
        const bool written = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file, which comes only once the child's write end is closed. The parent
    // closed its own copy just above, so the loop cannot wait forever. Reading before waitpid also
    // keeps a large output from filling the pipe and stalling the child.
    for (ssize_t got; (got = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A signal or any non-zero exit becomes a marker string, so a comparison with expected walk
    // output fails visibly.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
    return text;
}

// Restores the working directory when dropped.
struct ScopedCwd {
    // The default member initializer runs before the constructor body, so the old directory is
    // saved before the change.
    fs::path previous = fs::current_path();
    explicit ScopedCwd(const fs::path& dir) { fs::current_path(dir); }
    // Restores the old directory, so later cases and tests resolve relative paths from the
    // original place.
    ~ScopedCwd() { fs::current_path(previous); }
};

}  // namespace

// Pins each list's length, so an added or removed entry is noticed. The distinctness checks reject
// duplicate and empty entries.
TEST(skip_lists_have_their_exact_sizes) {
    CHECK_EQ(std::size(SKIP_DIRS), std::size_t{68});
    CHECK_EQ(std::size(FAST_SKIP_DIRS), std::size_t{40});
    CHECK_EQ(std::size(SKIP_SUFFIXES), std::size_t{31});
    CHECK_EQ(std::size(FAST_SKIP_SUFFIXES), std::size_t{47});
    CHECK_EQ(std::size(FAST_SKIP_NAMES), std::size_t{34});
    CHECK_EQ(std::size(FAST_SKIP_FRAGMENTS), std::size_t{15});
    CHECK(all_distinct_and_non_empty(SKIP_DIRS));
    CHECK(all_distinct_and_non_empty(FAST_SKIP_DIRS));
    CHECK(all_distinct_and_non_empty(SKIP_SUFFIXES));
    CHECK(all_distinct_and_non_empty(FAST_SKIP_SUFFIXES));
    CHECK(all_distinct_and_non_empty(FAST_SKIP_NAMES));
    CHECK(all_distinct_and_non_empty(FAST_SKIP_FRAGMENTS));
}

TEST(keep_dir_cases) {
    // Every listed name, in the mode where it applies.
    for (const NameCase& c : kKeepDirCases) CHECK_EQ(show_case(c, keep_dir(c.name, c.fast)), show_case(c, c.expected));
    // Every listed name, in the mode where it applies.
    for (std::string_view name : SKIP_DIRS) CHECK(!keep_dir(name, false) && !keep_dir(name, true));
    // Together with the line above, a name present in both lists would fail one of the two checks,
    // so the lists must not overlap.
    for (std::string_view name : FAST_SKIP_DIRS) CHECK(keep_dir(name, false) && !keep_dir(name, true));
}

TEST(skip_file_cases) {
    for (const NameCase& c : kSkipFileCases)
        CHECK_EQ(show_case(c, skip_file(c.name, c.fast)), show_case(c, c.expected));
}

// IsolatedUser keeps the real user's global ignore settings out of the result. In both modes
// node_modules, .git and .venv are pruned, including node_modules nested at deep/src. README.md,
// stub.pyi, App.PY and m.mts appear in neither listing.
TEST(full_and_fast_modes) {
    IsolatedUser user;
    TempDir dir;
    make_tree(dir.path, {"main.py", "node_modules/a.js", ".git/x.py", "docs/conf.py", "scripts/run.py",
                         "app.test.ts", "Button.stories.tsx", "types.d.ts", "mock_client.py", "api_pb2.py",
                         "lib.min.js", ".eslintrc.js", ".venv/a.py", "Node_Modules/a.js", "Docs/a.py",
                         "stub.pyi", "App.PY", "m.mts", "README.md", "deep/src/node_modules/b.js",
                         "deep/src/c.jsx"});
    // The full-mode listing, in byte order: uppercase letters and '.' sort before lowercase ones.
    CHECK_EQ(walk_text(dir.path, false),
             std::string(".eslintrc.js Button.stories.tsx Docs/a.py Node_Modules/a.js api_pb2.py app.test.ts "
                         "deep/src/c.jsx docs/conf.py lib.min.js main.py mock_client.py scripts/run.py types.d.ts"));
    // Fast mode also drops docs and scripts and the test, story, declaration, mock, generated and
    // minified names. Docs/a.py and Node_Modules/a.js remain because matching is case-sensitive.
    CHECK_EQ(walk_text(dir.path, true),
             std::string(".eslintrc.js Docs/a.py Node_Modules/a.js deep/src/c.jsx main.py"));
}

TEST(an_interrupt_ends_the_walk_before_further_directories) {
    TempDir dir;
    make_tree(dir.path, {"a/x.py", "b/y.py", "c/z.py"});
    int asked = 0;
    // The callback increments the counter through the context pointer and returns true on every
    // call, so the first check already asks to stop.
    const Interrupt stop_at_once{[](void* context) { return ++*static_cast<int*>(context) > 0; }, &asked};
    // A small tree may be walked before the first check is due; the check at
    // the end still reports the interrupt.
    auto files = walk_repository(dir.path.string(), false, stop_at_once);
    // An interrupted walk yields an error, never a partial list.
    CHECK(!files.has_value());
    if (!files) CHECK(files.error().kind == ErrorKind::Interrupted);
    CHECK(asked >= 1);
    // A default Interrupt lets the same walk succeed, so the failure above comes from the
    // callback.
    CHECK(walk_repository(dir.path.string(), false, Interrupt{}).has_value());
}

TEST(files_come_in_byte_order_of_relative_path_with_their_paths) {
    TempDir dir;
    make_tree(dir.path, {"a/b.py", "ab.py", "B.py", "a.py", "a-b.py", "x.tsx"});
    const std::string root = dir.path.string();
    auto files = walk_repository(root, false);
    CHECK(files.has_value());
    if (!files) return;
    // Byte order of rel_path: 'B' sorts before 'a'; '-' before '.', so "a-b.py" precedes "a.py";
    // '.' before '/', so "a.py" precedes "a/b.py"; and '/' before 'b', so "a/b.py" precedes
    // "ab.py".
    CHECK_EQ(walk_text(dir.path), std::string("B.py a-b.py a.py a/b.py ab.py x.tsx"));
    for (const WalkedFile& f : *files) {
        // path is the root string joined to rel_path by one slash. For valid UTF-8 names fs_path
        // is the same string.
        CHECK_EQ(f.path, root + "/" + f.rel_path);
        CHECK_EQ(f.fs_path, f.path);
    }
    // The first file is B.py and the last is x.tsx, so this also checks that each file's language
    // comes from its extension.
    CHECK(files->front().language == Language::Python);
    CHECK(files->back().language == Language::Tsx);
}

TEST(the_root_is_used_as_given) {
    TempDir dir;
    make_tree(dir.path / "repo", {"a.py", "sub/b.py"});
    const std::string abs = (dir.path / "repo").string();
    struct RootCase {
        fs::path cwd;
        std::string root;
        std::string expected_path;  // of a.py
    };
    // Each file's path starts with the root string exactly as given. "./repo" and "repo/../repo"
    // are not normalised, and "." yields "./a.py". A trailing slash in the root is not doubled:
    // abs + "/" still yields abs + "/a.py".
    const RootCase cases[] = {
        {"/", abs, abs + "/a.py"},
        {"/", abs + "/", abs + "/a.py"},
        {dir.path, "repo", "repo/a.py"},
        {dir.path, "./repo", "./repo/a.py"},
        {dir.path, "repo/../repo", "repo/../repo/a.py"},
        {dir.path / "repo", ".", "./a.py"},
    };
    for (const RootCase& c : cases) {
        // Relative roots resolve against this case's directory. The guard is destroyed at the end
        // of each pass, including on continue.
        ScopedCwd cwd(c.cwd);
        auto files = walk_repository(c.root, false);
        CHECK(files && files->size() == 2);
        if (!files || files->size() != 2) continue;
        CHECK_EQ(c.root + ": " + (*files)[0].path, c.root + ": " + c.expected_path);
        CHECK_EQ(rel_paths(*files), (std::vector<std::string>{"a.py", "sub/b.py"}));
    }
}

// The skip lists apply only below the root. A root named like a skipped directory, even ".git", is
// still walked in both modes.
TEST(a_root_named_like_a_skipped_directory_is_walked) {
    IsolatedUser user;
    TempDir dir;
    for (const char* name : {"build", "vendor", "node_modules", ".git"}) {
        make_tree(dir.path / name, {"a.py"});
        CHECK_EQ(std::string(name) + ": " + walk_text(dir.path / name, true), std::string(name) + ": a.py");
        CHECK_EQ(std::string(name) + ": " + walk_text(dir.path / name, false), std::string(name) + ": a.py");
    }
}

TEST(ignore_file_cases) {
    for (const IgnoreCase& c : kIgnoreCases) {
        IsolatedUser user;
        TempDir dir;
        build_case_tree(user, dir.path, c);
        // The case label is put in front of both sides, so a failure names its case.
        CHECK_EQ(std::string(c.what) + ": " + walk_text(dir.path / c.root), std::string(c.what) + ": " + c.expected);
    }
}

TEST(symbolic_links_contribute_nothing) {
    TempDir dir;
    const fs::path repo = dir.path / "repo";
    make_tree(repo, {"src/a.py"});
    fs::create_symlink("src/a.py", repo / "link.py");
    fs::create_directory_symlink("src", repo / "linkdir");
    fs::create_symlink("loop", repo / "loop");
    fs::create_symlink("y", repo / "x");
    fs::create_symlink("x", repo / "y");
    fs::create_symlink("missing.py", repo / "dangling.py");
    fs::create_directory_symlink("..", repo / "src/up");
    // None of the links appear here: a file link, a directory link, a self-loop, a two-link cycle,
    // a dangling link, and a link to the parent inside src. The loops neither fail nor stall the
    // walk.
    CHECK_EQ(walk_text(repo), std::string("src/a.py"));
    // The root itself may be a link: it is what the caller named.
    fs::create_directory_symlink(repo, dir.path / "repo_link");
    // Unlike links inside the tree, a root that is a link is followed.
    CHECK_EQ(walk_text(dir.path / "repo_link"), std::string("src/a.py"));
}

TEST(special_files_are_not_listed) {
    TempDir dir;
    make_tree(dir.path, {"a.py"});
    // The FIFO has a Python extension, yet only a.py is listed.
    CHECK(::mkfifo((dir.path / "pipe.py").c_str(), 0644) == 0);
    CHECK_EQ(walk_text(dir.path), std::string("a.py"));
}

TEST(names_that_are_not_utf8_are_listed_lossily_and_stay_readable) {
    TempDir dir;
    const std::string root = dir.path.string();
    write_file(dir.path / "\xff.py", "odd = 1\n");
    write_file(dir.path / "\xfe/a.py", "deep = 1\n");
    write_file(dir.path / "ok.py", "ok = 1\n");
    // mock_ is a fast-mode name, but a name that is not UTF-8 passes the name filter (see
    // kSkipFileCases). mock_a.py is dropped, so four files remain.
    write_file(dir.path / "mock_\xff.py", "m = 1\n");  // the name filter passes a name that is not UTF-8
    write_file(dir.path / "mock_a.py", "m = 1\n");
    auto files = walk_repository(root, true);
    CHECK(files && files->size() == 4);
    if (!files || files->size() != 4) return;
    const std::string replacement = "\xEF\xBF\xBD";
    // The order follows the lossy rel_path bytes: the replacement bytes sort after ASCII letters,
    // so "mock_..." and "ok.py" come first.
    CHECK_EQ(rel_paths(*files), (std::vector<std::string>{"mock_" + replacement + ".py", "ok.py",
                                                          replacement + ".py", replacement + "/a.py"}));
    const WalkedFile& odd = (*files)[2];
    CHECK_EQ(odd.path, root + "/" + replacement + ".py");
    // fs_path keeps the raw name bytes, so the file can still be opened, as the read below
    // confirms.
    CHECK_EQ(odd.fs_path, root + "/\xff.py");
    auto text = read_file_bytes(odd.fs_path);
    CHECK(text && *text == "odd = 1\n");
    CHECK_EQ((*files)[3].fs_path, root + "/\xfe/a.py");
}

TEST(a_root_that_is_a_file) {
    TempDir dir;
    make_tree(dir.path, {"a.py", "notes.md", "b.pyc"});
    const std::string root = (dir.path / "a.py").string();
    // A file root is listed alone, with a path equal to the root and an empty rel_path.
    auto files = walk_repository(root, false);
    CHECK(files && files->size() == 1);
    if (files && files->size() == 1) {
        CHECK_EQ((*files)[0].path, root);
        CHECK_EQ((*files)[0].rel_path, std::string(""));  // the root stripped from itself
        CHECK_EQ((*files)[0].fs_path, root);
    }
    // A file root still goes through the filters: a name without a language, or one with a skipped
    // suffix, yields nothing.
    CHECK_EQ(walk_text(dir.path / "notes.md"), std::string(""));
    CHECK_EQ(walk_text(dir.path / "b.pyc"), std::string(""));
}

TEST(failures_carry_the_walker_message) {
    TempDir dir;
    const std::string missing = (dir.path / "missing").string();
    CHECK_EQ(walk_text(missing), "<error IO error for operation on " + missing +
                                     ": No such file or directory (os error 2)>");
    // The message quotes the root as given, without resolving "a/../missing".
    CHECK_EQ(walk_text(dir.path / "a/../missing"),
             "<error IO error for operation on " + (dir.path / "a/../missing").string() +
                 ": No such file or directory (os error 2)>");
    const fs::path loop = dir.path / "loop";
    fs::create_symlink("loop", loop);
    // A self-loop as the root fails, because root links are followed; a loop inside the tree is
    // ignored instead (see symbolic_links_contribute_nothing).
    CHECK_EQ(walk_text(loop), "<error IO error for operation on " + loop.string() +
                                  ": Too many levels of symbolic links (os error 40)>");
}

TEST(an_unreadable_directory_fails_the_walk_unless_pruned) {
    TempDir dir;
    // Opens the temporary directory to others, so the child running as the unprivileged user can
    // reach repo.
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const fs::path repo = dir.path / "repo";
    make_tree(repo, {"ok.py", "node_modules/x.js", "private/a.py", "sub/locked/a.py"});
    write_file(repo / ".ignore", "private/\n");
    // Locks a skip-listed directory and an ignored one, so either would fail the walk if it were
    // opened.
    for (const char* locked : {"node_modules", "private"}) fs::permissions(repo / locked, fs::perms::none);
    // Directories on the skip lists or ignored are never opened.
    CHECK_EQ(walk_text_as_nobody(repo), std::string("ok.py sub/locked/a.py"));

    // A locked directory that is not pruned fails the whole walk, naming that directory; it is not
    // silently skipped.
    fs::permissions(repo / "sub/locked", fs::perms::none);
    CHECK_EQ(walk_text_as_nobody(repo), "<error IO error for operation on " + repo.string() +
                                            "/sub/locked: Permission denied (os error 13)>");
}

CHECK_MAIN
