// Locating the user's global excludes file and a repository's info/exclude.
#include "walk/ignore_sources.h"

#include <cctype>
#include <cstdlib>
#include <sys/stat.h>

#include "core/fs.h"

namespace mivora {
namespace {

// Compares byte by byte with ASCII case folding. Strings of different lengths fail at once.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Reads a git config file's text one construct at a time.
struct ConfigCursor {
    std::string_view text;
    std::size_t pos = 0;

    bool done() const { return pos >= text.size(); }
    // Returning NUL past the end lets the scanning loops stop without separate bounds checks.
    char peek() const { return done() ? '\0' : text[pos]; }
    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t') ++pos;
    }
    void skip_line() {
        const std::size_t newline = text.find('\n', pos);
        pos = newline == std::string_view::npos ? text.size() : newline + 1;
    }
};

// "[core]" opens the section whose keys count; "[core \"x\"]" and "[core.x]"
// are subsections and do not. The cursor stops after "]".
bool read_section_header(ConfigCursor& in) {
    // The cursor must be on "[" when this is called.
    ++in.pos;  // "["
    in.skip_blanks();
    const std::size_t name_start = in.pos;
    while (std::isalnum(static_cast<unsigned char>(in.peek())) || in.peek() == '-') ++in.pos;
    const std::string_view name = in.text.substr(name_start, in.pos - name_start);
    bool subsection = false;
    // Reads the rest of the header. A backslash skips the byte after it, so an escaped quote or
    // "]" does not end the scan.
    while (!in.done() && in.peek() != ']' && in.peek() != '\n') {
        if (in.peek() == '.' || in.peek() == '"') subsection = true;
        if (in.peek() == '\\') ++in.pos;
        ++in.pos;
    }
    // An unclosed header skips its line and returns false, so the keys that follow are not read as
    // core keys.
    if (in.peek() != ']') {
        in.skip_line();
        return false;
    }
    ++in.pos;
    return !subsection && equals_ignoring_case(name, "core");
}

// A value after "=": quotes and escapes resolved, comments dropped, blanks
// around it trimmed and blanks inside kept as single spaces each.
std::string read_value(ConfigCursor& in) {
    std::string value;
    // Blanks are only counted once the value has started, and are flushed before the next kept
    // byte. Leading and trailing blanks therefore vanish, and each inner blank, a tab included,
    // becomes one space: "a \tb" gives "a  b".
    std::size_t pending_spaces = 0;
    bool quoted = false;
    in.skip_blanks();
    while (!in.done()) {
        const char c = in.text[in.pos++];
        if (c == '\n') break;
        if (!quoted && (c == ';' || c == '#')) {
            in.skip_line();
            break;
        }
        // Inside quotes, blanks are appended as they stand; outside quotes, they are deferred.
        if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (!value.empty()) ++pending_spaces;
            continue;
        }
        value.append(pending_spaces, ' ');
        pending_spaces = 0;
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\') {
            // A backslash at the very end of the text ends the value.
            if (in.done()) break;
            const char escaped = in.text[in.pos++];
            switch (escaped) {
                case '\n': break;  // the value goes on on the next line
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'b': value += '\b'; break;
                // Any other escaped byte stands for itself, so "\\" gives "\" and "\"" gives a
                // quote.
                default: value += escaped; break;
            }
        } else {
            value += c;
        }
    }
    return value;
}

std::string expand_home(std::string path, const std::string& home) {
    // Only a bare "~" or a "~/" prefix is expanded, and only when HOME is known. "~user/x" is
    // returned unchanged.
    if (home.empty()) return path;
    if (path == "~") return home;
    if (path.starts_with("~/")) return home + path.substr(1);
    return path;
}

std::string trim_line_end(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// For example, "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string resolve_against(const std::string& path, const std::string& base_dir) {
    return path.starts_with('/') ? path : base_dir + "/" + path;
}

}  // namespace

GitUserDirs git_user_dirs_from_environment() {
    GitUserDirs dirs;
    // An unset variable leaves its field empty, and later code treats empty the same as unset.
    if (const char* home = std::getenv("HOME")) dirs.home = home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) dirs.xdg_config_home = xdg;
    return dirs;
}

std::optional<std::string> excludes_file_setting(std::string_view config_text) {
    std::optional<std::string> setting;
    ConfigCursor in{config_text};
    bool in_core = false;
    // Newlines count as whitespace here, so blank lines and the indentation before keys are
    // skipped one byte at a time.
    while (!in.done()) {
        const char c = in.peek();
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++in.pos;
        } else if (c == '#' || c == ';') {
            in.skip_line();
        } else if (c == '[') {
            in_core = read_section_header(in);
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            const std::size_t key_start = in.pos;
            while (std::isalnum(static_cast<unsigned char>(in.peek())) || in.peek() == '-') ++in.pos;
            const std::string_view key = config_text.substr(key_start, in.pos - key_start);
            in.skip_blanks();
            if (in.peek() != '=') {
                in.skip_line();  // a bare key is a boolean, never a path
                continue;
            }
            ++in.pos;
            std::string value = read_value(in);
            // Each later core.excludesfile overwrites the earlier one, so the last one in the file
            // wins. Values in other sections are still read, only so that the cursor passes them.
            if (in_core && equals_ignoring_case(key, "excludesfile")) setting = std::move(value);
        } else {
            in.skip_line();
        }
    }
    return setting;
}

std::optional<std::string> global_excludes_path(const GitUserDirs& dirs) {
    // The git directory is XDG_CONFIG_HOME/git, else HOME/.config/git, else nothing.
    const std::string xdg_git_dir = !dirs.xdg_config_home.empty() ? dirs.xdg_config_home + "/git"
                                    : !dirs.home.empty()          ? dirs.home + "/.config/git"
                                                                  : std::string();
    std::optional<std::string> setting;
    auto read_setting_from = [&](const std::string& config_path) {
        if (auto text = read_file_bytes(config_path))
            if (auto value = excludes_file_setting(*text)) setting = std::move(value);
    };
    if (!xdg_git_dir.empty()) read_setting_from(xdg_git_dir + "/config");
    // Read after the XDG config, so a setting in ~/.gitconfig overrides one found there.
    if (!dirs.home.empty()) read_setting_from(dirs.home + "/.gitconfig");
    if (setting) {
        // An explicitly empty excludesfile turns global excludes off instead of falling back to
        // the default file.
        if (setting->empty()) return std::nullopt;
        return expand_home(std::move(*setting), dirs.home);
    }
    // With no setting, the default is the ignore file in the git config directory.
    if (xdg_git_dir.empty()) return std::nullopt;
    return xdg_git_dir + "/ignore";
}

std::optional<std::string> repo_exclude_path(const std::string& dot_git) {
    struct stat st {};
    // stat follows links. A directory gives its own info/exclude, and a regular file is read as a
    // "gitdir:" pointer.
    if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return dot_git + "/info/exclude";
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    auto pointer = read_file_bytes(dot_git);
    constexpr std::string_view kGitdirPrefix = "gitdir:";
    if (!pointer || !pointer->starts_with(kGitdirPrefix)) return std::nullopt;
    // Trailing whitespace, newline included, goes first, then the leading blanks after the prefix.
    // A relative gitdir such as "../x/.git/worktrees/w" in "/r/w/.git" resolves to
    // "/r/w/../x/.git/worktrees/w".
    std::string git_dir = trim_line_end(pointer->substr(kGitdirPrefix.size()));
    git_dir.erase(0, git_dir.find_first_not_of(" \t"));
    git_dir = resolve_against(git_dir, directory_of(dot_git));
    // A linked work tree keeps info/ in the common directory it names.
    if (auto common = read_file_bytes(git_dir + "/commondir"))
        return resolve_against(trim_line_end(*common), git_dir) + "/info/exclude";
    return git_dir + "/info/exclude";
}

}  // namespace mivora
