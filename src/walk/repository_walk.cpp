// The repository walk of an indexing run or a change check: the directory
// walk, the skip lists and the language filter, sorted by relative path.
#include "walk/repository_walk.h"

#include <algorithm>
#include <numeric>
#include <span>

#include "core/path.h"
#include "core/utf8.h"
#include "walk/dir_walker.h"
#include "walk/skip_lists.h"

namespace mivora {
namespace {

bool is_listed(std::span<const std::string_view> list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

bool ends_with_any(std::span<const std::string_view> suffixes, std::string_view name) {
    if (name.empty()) return false;
    // The last byte rules out nearly every suffix before any longer compare.
    return std::ranges::any_of(
        suffixes, [name](std::string_view s) { return s.back() == name.back() && name.ends_with(s); });
}

bool contains_any(std::span<const std::string_view> fragments, std::string_view name) {
    return std::ranges::any_of(fragments,
                               [name](std::string_view f) { return name.find(f) != std::string_view::npos; });
}

// Ascending byte order of rel_path, each rel_path once. Real names that are
// not UTF-8 can share one lossy rel_path (with each other, or with a real
// name that is that text); one file per rel_path keeps them from merging into
// one node: the one whose real name is the text (it can be read back by
// name), else the first in byte order of real name. named_as_text[i] says
// whether files[i]'s real rel_path is its text. Sorting indices rather than
// the records saves moving three strings per step.
std::vector<WalkedFile> sorted_by_rel_path(std::vector<WalkedFile> files, const std::vector<bool>& named_as_text) {
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        if (const int by_path = files[a].rel_path.compare(files[b].rel_path); by_path != 0) return by_path < 0;
        if (named_as_text[a] != named_as_text[b]) return bool(named_as_text[a]);
        // Below one root, real paths order as their real rel_paths do.
        return files[a].fs_path < files[b].fs_path;
    });
    std::vector<WalkedFile> sorted;
    sorted.reserve(files.size());
    for (const std::size_t index : order)
        if (sorted.empty() || sorted.back().rel_path != files[index].rel_path) sorted.push_back(std::move(files[index]));
    return sorted;
}

}  // namespace

bool keep_dir(std::string_view name, bool fast) {
    if (is_listed(SKIP_DIRS, name)) return false;
    return !(fast && is_listed(FAST_SKIP_DIRS, name));
}

bool skip_file(std::string_view path, bool fast) {
    const auto name = final_component(path);
    if (!name || !valid_utf8(*name)) return false;
    if (ends_with_any(SKIP_SUFFIXES, *name)) return true;
    if (!fast) return false;
    return ends_with_any(FAST_SKIP_SUFFIXES, *name) || is_listed(FAST_SKIP_NAMES, *name) ||
           contains_any(FAST_SKIP_FRAGMENTS, *name);
}

Result<std::vector<WalkedFile>> walk_repository(const std::string& root, bool fast, const Interrupt& interrupt) {
    std::vector<WalkedFile> files;
    std::vector<bool> named_as_text;
    InterruptPoll poll(interrupt);
    const DirFilter enter_dir = [fast, &poll](std::string_view name) {
        if (poll.stop()) return false;
        // The lists are ASCII, so only a name that is not UTF-8 needs converting.
        return valid_utf8(name) ? keep_dir(name, fast) : keep_dir(lossy_utf8(name), fast);
    };
    const FileSink collect = [&files, &named_as_text, fast](const TreeFile& file) {
        if (skip_file(file.fs_path, fast)) return;
        const auto language = language_for_path(file.fs_path);
        if (!language) return;
        files.push_back({lossy_utf8(file.fs_path), lossy_utf8(file.rel_path), *language,
                         std::string(file.fs_path)});
        named_as_text.push_back(valid_utf8(file.rel_path));
    };
    if (auto walked = walk_directory_tree(root, enter_dir, collect); !walked)
        return std::unexpected(std::move(walked.error()));
    if (poll.stop_now()) return std::unexpected(CoreError::interrupted());
    return sorted_by_rel_path(std::move(files), named_as_text);
}

}  // namespace mivora
