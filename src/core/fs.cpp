// Small POSIX file helpers: stat, whole-file reads, reads beneath a root.
#include "core/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/path.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

namespace mivora {
namespace {

// O_NONBLOCK: opening a FIFO without a writer must not wait for one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

FileMeta meta_of(const struct stat& st) {
    FileMeta meta;
    meta.mtime_seconds = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    meta.size = static_cast<std::uint64_t>(st.st_size);
    meta.is_dir = S_ISDIR(st.st_mode);
    meta.device = static_cast<std::uint64_t>(st.st_dev);
    meta.inode = static_cast<std::uint64_t>(st.st_ino);
    meta.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    meta.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    return meta;
}

// The bytes of an open file, if it is a regular one, up to the size it had;
// meta (when asked for) is what the descriptor said before the read.
Result<std::string> read_open_file(const UniqueFd& fd, FileMeta* meta = nullptr) {
    if (fd.get() < 0) return std::unexpected(CoreError::io_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(CoreError::io_errno(errno));
    if (meta) *meta = meta_of(st);
    if (S_ISDIR(st.st_mode)) return std::unexpected(CoreError::io_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(CoreError::io_errno(EINVAL));
    const auto size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
    std::string data(size, '\0');
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd.get(), data.data() + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(errno));
        }
        if (got == 0) break;  // the file shrank
        filled += static_cast<std::size_t>(got);
    }
    data.resize(filled);
    return data;
}

Result<std::string> utf8_only(Result<std::string> data) {
    if (data && !valid_utf8(*data)) return std::unexpected(CoreError::io(kInvalidUtf8Stream));
    return data;
}

std::optional<std::string> real_path(const std::string& path) {
    const MallocedText resolved(::realpath(path.c_str(), nullptr));
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Where root/rel_path really is, compared with where root really is.
struct RealPlace {
    enum { Unresolved, Outside, Beneath } where = Unresolved;
    std::string below_root;  // the real path relative to the real root, when Beneath
};

RealPlace real_place(const std::string& root, const std::string& rel_path) {
    const auto real_root = real_path(root.empty() ? std::string(".") : root);
    if (!real_root) return {};
    const auto real_file = real_path(join_path(root, rel_path));
    if (!real_file) return {};
    const std::size_t skip = *real_root == "/" ? 1 : real_root->size() + 1;
    const bool beneath = *real_root == "/" || (real_file->size() > real_root->size() &&
                                               real_file->starts_with(*real_root) &&
                                               (*real_file)[real_root->size()] == '/');
    if (!beneath) return {RealPlace::Outside, {}};
    return {RealPlace::Beneath, real_file->substr(skip)};
}

}  // namespace

Result<std::string> read_file_bytes(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), kReadFlags));
    return read_open_file(fd);
}

Result<std::string> read_file_utf8(const std::string& path, FileMeta* meta) {
    const UniqueFd fd(::open(path.c_str(), kReadFlags));
    return utf8_only(read_open_file(fd, meta));
}

std::optional<bool> real_path_is_beneath(const std::string& root, const std::string& rel_path) {
    const RealPlace place = real_place(root, rel_path);
    if (place.where == RealPlace::Unresolved) return std::nullopt;
    return place.where == RealPlace::Beneath;
}

Result<std::optional<std::string>> read_file_utf8_beneath(const std::string& root, const std::string& rel_path) {
    using Text = std::optional<std::string>;
    auto text_or_error = [](Result<std::string> data) -> Result<Text> {
        if (!data) return std::unexpected(std::move(data.error()));
        return Text(std::move(*data));
    };
    if (rel_path.empty() || rel_path.front() == '/') return Text{};

    const UniqueFd root_fd(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return std::unexpected(CoreError::io_errno(errno));
    const auto open_beneath = [&](const std::string& path) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(kReadFlags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        return static_cast<int>(::syscall(SYS_openat2, root_fd.get(), path.c_str(), &how, sizeof how));
    };
    int fd = open_beneath(rel_path);
    if (fd < 0 && errno == EXDEV) {
        // Refused: a ".." or an absolute link on the way. An absolute link
        // may still end inside the root; its real path is opened beneath the
        // root again, so a link changed meanwhile cannot lead out.
        const RealPlace place = real_place(root, rel_path);
        if (place.where != RealPlace::Beneath) return Text{};
        fd = open_beneath(place.below_root);
        if (fd < 0 && errno == EXDEV) return Text{};
    }
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return text_or_error(utf8_only(read_open_file(UniqueFd(fd))));

    // No openat2 here (or a filter refuses it): compare real paths instead.
    if (real_place(root, rel_path).where == RealPlace::Outside) return Text{};
    return text_or_error(read_file_utf8(join_path(root, rel_path)));
}

std::optional<FileMeta> stat_path(const std::string& path) { return stat_path_at(AT_FDCWD, path); }

std::optional<FileMeta> stat_path_at(int dir_fd, const std::string& path) {
    struct stat st {};
    if (::fstatat(dir_fd, path.c_str(), &st, 0) != 0) return std::nullopt;
    return meta_of(st);
}

void remove_database_side_files(const std::string& path) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

int remove_database_file(const std::string& path) {
    const int result = ::unlink(path.c_str()) != 0 ? errno : 0;
    remove_database_side_files(path);
    return result;
}

}  // namespace mivora
