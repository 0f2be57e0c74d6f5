// One child process run to its end with its output captured.
#include "enrich/child_process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "core/unique_fd.h"

extern char** environ;

namespace mivora {
namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(CoreError::io_errno(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A spawn setting object, set up and torn down by its pair of calls.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnSetting {
public:
    SpawnSetting() { Init(&value_); }
    ~SpawnSetting() { Destroy(&value_); }
    SpawnSetting(const SpawnSetting&) = delete;
    SpawnSetting& operator=(const SpawnSetting&) = delete;
    T* get() { return &value_; }

private:
    T value_;
};

using SpawnActions =
    SpawnSetting<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnSetting<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// A started child: killed and reaped on the way out unless it was waited for.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // The wait status, or nothing when it cannot be had.
    std::optional<int> wait() {
        int status = 0;
        pid_t waited;
        do {
            waited = ::waitpid(pid_, &status, 0);
        } while (waited < 0 && errno == EINTR);
        pid_ = 0;
        if (waited < 0) return std::nullopt;
        return status;
    }

private:
    pid_t pid_;
};

// Reads both streams until both close: out into kept, err dropped.
Result<void> drain(UniqueFd& out, UniqueFd& err, std::string& kept) {
    std::array<char, 65536> chunk;
    while (out || err) {
        std::array<pollfd, 2> watched{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(errno));
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0) continue;
            UniqueFd& stream = i == 0 ? out : err;
            const ssize_t got = ::read(stream.get(), chunk.data(), chunk.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(CoreError::io_errno(errno));
            }
            if (got == 0) {
                stream.reset();
            } else if (i == 0) {
                kept.append(chunk.data(), static_cast<std::size_t>(got));
            }
        }
    }
    return {};
}

}  // namespace

Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& working_dir) {
    auto out = make_pipe();
    if (!out) return std::unexpected(std::move(out.error()));
    auto err = make_pipe();
    if (!err) return std::unexpected(std::move(err.error()));
    UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) return std::unexpected(CoreError::io_errno(errno));

    // The originals are close-on-exec; the duplicates are the child's 0, 1, 2.
    SpawnActions actions;
    if (const int failed = ::posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str()))
        return std::unexpected(CoreError::io_errno(failed));
    ::posix_spawn_file_actions_adddup2(actions.get(), null_input.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), out->write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err->write_end.get(), STDERR_FILENO);

    // The host process may ignore SIGPIPE or block signals; the child starts
    // with the defaults, as a program run from a shell would.
    SpawnAttributes attributes;
    sigset_t signals;
    sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(attributes.get(), &signals);
    sigaddset(&signals, SIGPIPE);
    ::posix_spawnattr_setsigdefault(attributes.get(), &signals);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (const int failed = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ))
        return std::unexpected(CoreError::io_errno(failed));
    Child child(pid);
    // Only the child holds the write ends now, so the reads end when it does.
    out->write_end.reset();
    err->write_end.reset();
    null_input.reset();

    ProgramOutput result;
    if (auto drained = drain(out->read_end, err->read_end, result.standard_output); !drained)
        return std::unexpected(std::move(drained.error()));
    const auto status = child.wait();
    if (!status) return std::unexpected(CoreError::io_errno(errno));
    result.succeeded = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return result;
}

}  // namespace mivora
