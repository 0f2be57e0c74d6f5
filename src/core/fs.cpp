#include "core/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/utf8.h"

namespace mivora {
namespace {

class FdHandle {
public:
    explicit FdHandle(int fd) : fd_(fd) {}
    ~FdHandle() { if (fd_ >= 0) ::close(fd_); }
    FdHandle(const FdHandle&) = delete;
    FdHandle& operator=(const FdHandle&) = delete;
    int get() const { return fd_; }
private:
    int fd_;
};

}  // namespace

Result<std::string> read_file_bytes(const std::string& path) {
    FdHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(CoreError::io_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(CoreError::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(CoreError::io_errno(EISDIR));
    std::string data;
    if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(errno));
        }
        if (got == 0) break;
        data.append(buf, static_cast<std::size_t>(got));
    }
    return data;
}

Result<std::string> read_file_utf8(const std::string& path) {
    auto data = read_file_bytes(path);
    if (!data) return data;
    if (!valid_utf8(*data)) return std::unexpected(CoreError::io(kInvalidUtf8Stream));
    return data;
}

std::optional<FileMeta> stat_path(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileMeta meta;
    meta.mtime_seconds = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    meta.size = static_cast<std::uint64_t>(st.st_size);
    meta.is_dir = S_ISDIR(st.st_mode);
    return meta;
}

int remove_database_file(const std::string& path) {
    int result = 0;
    if (::unlink(path.c_str()) != 0) result = errno;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
    return result;
}

}  // namespace mivora
