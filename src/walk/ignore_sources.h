// Where the git-specific ignore files live outside the walked tree: the
// user's global excludes file and a repository's info/exclude.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mivora {

// The two environment values that place the user's git files; empty when unset.
struct GitUserDirs {
    std::string home;
    std::string xdg_config_home;
};

GitUserDirs git_user_dirs_from_environment();

// core.excludesFile as one git config file's text sets it (the last setting
// wins); nothing when the text does not set it.
std::optional<std::string> excludes_file_setting(std::string_view config_text);

// The global excludes file: core.excludesFile from the user's config files
// ($XDG_CONFIG_HOME/git/config or ~/.config/git/config, then ~/.gitconfig,
// the later winning), with a leading "~" expanded; without a setting,
// $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore. Nothing when no file
// can be named.
std::optional<std::string> global_excludes_path(const GitUserDirs& dirs);

// info/exclude of the repository whose ".git" entry is dot_git: a directory,
// or a file "gitdir: <path>" as in linked work trees and submodules.
std::optional<std::string> repo_exclude_path(const std::string& dot_git);

}  // namespace mivora
