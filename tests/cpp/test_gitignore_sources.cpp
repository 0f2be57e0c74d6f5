// Finding the global excludes file through the user's git config, and a
// repository's info/exclude.
#include <optional>
#include <string>

#include "check.h"
#include "walk/ignore_sources.h"
#include "test_walk_tree.h"

using namespace mivora;
using walk_test::TempDir;
using walk_test::write_file;

namespace {

// A nullopt setting means the key was not found at all. An empty string means the key was present
// with an empty value.
struct SettingCase {
    const char* config;
    std::optional<std::string> setting;
};

// These cases cover several rules. Section and key names match without regard to case, and a key
// may share the header's line. The last repeated key wins. Quotes keep ';' and '#', while unquoted
// they start a comment. A backslash before a newline joins the lines, and a doubled backslash
// yields one.
const SettingCase kSettingCases[] = {
    {"[core]\n\texcludesFile = ~/.gitignore_global\n", "~/.gitignore_global"},
    {"[Core]\nEXCLUDESFILE=/x\n", "/x"},
    {"[core] excludesfile = /same/line", "/same/line"},
    {"[core]\nexcludesfile = /a\nexcludesfile = /b\n", "/b"},
    {"[core]\nexcludesfile = \"/with space\" ; comment\n", "/with space"},
    {"[core]\nexcludesfile = /a # comment\n", "/a"},
    {"[core]\nexcludesfile = \"/a;b#c\"\n", "/a;b#c"},
    {"[core]\nexcludesfile = /a\\\n/b\n", "/a/b"},
    {"[core]\nexcludesfile = /a\\\\b\n", "/a\\b"},
    {"[core]\nexcludesfile =\n", ""},
    // Not the setting: other sections, subsections, comments, bare keys.
    {"[core \"sub\"]\nexcludesfile = /x\n", std::nullopt},
    {"[core.sub]\nexcludesfile = /x\n", std::nullopt},
    {"[user]\nexcludesfile = /x\n", std::nullopt},
    {"[core]\n  # excludesfile = /x\n  ; excludesfile = /y\n", std::nullopt},
    {"[core]\nexcludesfile\n", std::nullopt},
    {"[core]\nexcludesfile = /x\n[user]\nexcludesfile = /y\n", "/x"},
};

std::string show(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "<none>"; }

}  // namespace

TEST(excludes_file_setting_cases) {
    // Each label starts with the config text, so a failing comparison shows which case broke.
    for (const SettingCase& c : kSettingCases)
        CHECK_EQ(std::string(c.config) + " => " + show(excludes_file_setting(c.config)),
                 std::string(c.config) + " => " + show(c.setting));
}

TEST(global_excludes_path_follows_the_user_config_files) {
    TempDir dir;
    const std::string home = (dir.path / "home").string();
    const std::string xdg = (dir.path / "xdg").string();
    // The first field is the home directory and the second the XDG directory. An empty XDG field
    // makes the home directory supply the default location.
    const GitUserDirs with_home{home, ""};
    const GitUserDirs with_both{home, xdg};

    // Without a setting: the default under the XDG directory.
    CHECK_EQ(show(global_excludes_path(with_home)), show(home + "/.config/git/ignore"));
    CHECK_EQ(show(global_excludes_path(with_both)), show(xdg + "/git/ignore"));
    // With neither directory known, there is no default path at all.
    CHECK_EQ(show(global_excludes_path(GitUserDirs{})), show(std::nullopt));

    // The XDG config file sets it; ~/.gitconfig, read later, overrides it.
    write_file(dir.path / "xdg/git/config", "[core]\n excludesFile = /from/xdg\n");
    CHECK_EQ(show(global_excludes_path(with_both)), show("/from/xdg"));
    write_file(dir.path / "home/.gitconfig", "[core]\n excludesFile = ~/global_ignore\n");
    // The .gitconfig value replaces the XDG one, and its leading "~/" is expanded to the home
    // directory.
    CHECK_EQ(show(global_excludes_path(with_both)), show(home + "/global_ignore"));

    // An empty setting names no file at all.
    write_file(dir.path / "home/.gitconfig", "[core]\n excludesFile =\n");
    // The empty setting in .gitconfig does not fall back to the XDG value still on disk. It yields
    // no path.
    CHECK_EQ(show(global_excludes_path(with_both)), show(std::nullopt));
}

TEST(repo_exclude_path_follows_gitdir_files) {
    TempDir dir;
    const std::string base = dir.path.string();
    walk_test::fs::create_directories(dir.path / "plain/.git");
    // When .git is a directory, the exclude file is simply info/exclude inside it.
    CHECK_EQ(show(repo_exclude_path(base + "/plain/.git")), show(base + "/plain/.git/info/exclude"));

    // A submodule-style pointer, relative to the directory holding it.
    walk_test::fs::create_directories(dir.path / "store/modules/sub");
    // When .git is a file, its "gitdir:" line points elsewhere. A relative target is joined onto
    // the directory holding the file without normalising, which is why "sub/../" stays in the
    // expected path.
    write_file(dir.path / "sub/.git", "gitdir: ../store/modules/sub\n");
    CHECK_EQ(show(repo_exclude_path(base + "/sub/.git")), show(base + "/sub/../store/modules/sub/info/exclude"));

    // A linked work tree: info/ lives in the common directory.
    write_file(dir.path / "main/.git/worktrees/wt/commondir", "../..\n");
    write_file(dir.path / "wt/.git", "gitdir: " + base + "/main/.git/worktrees/wt\n");
    CHECK_EQ(show(repo_exclude_path(base + "/wt/.git")),
             show(base + "/main/.git/worktrees/wt/../../info/exclude"));

    CHECK_EQ(show(repo_exclude_path(base + "/missing/.git")), show(std::nullopt));
    // A .git file without a "gitdir:" line gives no path, the same as a .git that is missing.
    write_file(dir.path / "junk/.git", "not a pointer\n");
    CHECK_EQ(show(repo_exclude_path(base + "/junk/.git")), show(std::nullopt));
}

CHECK_MAIN
