// One child process run with its output streamed, bounded in time and by the interrupt.
#include "enrich/child_process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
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

// A started child, leader of its own process group. Unless it was reaped,
// the group is killed and the child reaped on the way out.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) stop();
    }

    // Whether the child has ended. It is left unreaped, so that its id, and
    // with it the group's, cannot be taken by another process meanwhile.
    bool has_exited() const {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            if (errno != EINTR) return true;  // not waitable: reap() will say so
        return info.si_pid != 0;
    }

    // Kills every process of the group: the child and whatever it started
    // that did not leave the group.
    void kill_group() const {
        if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    }

    void stop() {
        kill_group();
        reap();
    }

    // The wait status, or nothing when it cannot be had.
    std::optional<int> reap() {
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

// Room in a pipe; what a child wrote before it exited cannot be more.
std::size_t pipe_capacity(int fd) {
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    return capacity > 0 ? static_cast<std::size_t>(capacity) : std::size_t{1} << 20;
}

// Reads out once it is ready: one piece to the sink, or the end of the
// stream, which closes out.
class OutputReader {
public:
    OutputReader(UniqueFd& out, const OutputSink& sink) : out_(out), sink_(sink) {}

    // Waits up to timeout for out to be ready, then reads it once. Returns
    // the bytes read (0 when nothing came or the stream ended).
    Result<std::size_t> read_within(std::chrono::milliseconds timeout) {
        pollfd watched{out_.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
        if (ready < 0) {
            if (errno == EINTR) return 0;
            return std::unexpected(CoreError::io_errno(errno));
        }
        if (ready == 0) return 0;
        const ssize_t got = ::read(out_.get(), buffer_.data(), buffer_.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) return 0;
            return std::unexpected(CoreError::io_errno(errno));
        }
        if (got == 0) {
            out_.reset();
            return 0;
        }
        sink_(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
        return static_cast<std::size_t>(got);
    }

    // After the child has exited: reads what is already in the pipe, up to
    // its capacity, and stops at the first wait. Closes out either way; true
    // when the stream had not ended, that is a descendant of the child still
    // holds it.
    Result<bool> read_rest() {
        for (std::size_t left = pipe_capacity(out_.get()); out_ && left > 0;) {
            auto got = read_within(std::chrono::milliseconds{0});
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) break;
            left -= std::min(left, *got);
        }
        const bool held = static_cast<bool>(out_);
        out_.reset();
        return held;
    }

private:
    UniqueFd& out_;
    const OutputSink& sink_;
    std::array<char, 65536> buffer_;
};

// The first pause while the child has closed its output but not yet exited
// (it usually exits at once); each next one is twice as long, up to the
// interrupt check interval.
constexpr std::chrono::milliseconds kFirstExitWait{1};

}  // namespace

Result<ProgramEnd> run_program(const std::string& program, const std::vector<std::string>& args,
                               const std::string& working_dir, std::chrono::milliseconds time_limit,
                               InterruptPoll& poll, const OutputSink& on_output) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    auto out = make_pipe();
    if (!out) return std::unexpected(std::move(out.error()));
    UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device) return std::unexpected(CoreError::io_errno(errno));

    // The originals are close-on-exec; the duplicates are the child's 0, 1, 2.
    SpawnActions actions;
    if (const int failed = ::posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str()))
        return std::unexpected(CoreError::io_errno(failed));
    ::posix_spawn_file_actions_adddup2(actions.get(), null_device.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), out->write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), null_device.get(), STDERR_FILENO);
    // Nothing else the host has open reaches git: a descriptor the host left
    // inheritable (a pipe its own caller reads to the end, say) would stay
    // open as long as git runs, even after the host was killed.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    // The host process may ignore SIGPIPE or block signals; the child starts
    // with the defaults, as a program run from a shell would. Its own process
    // group keeps the terminal's Ctrl-C to the host (which stops the child
    // itself), and lets one kill reach whatever the child starts.
    SpawnAttributes attributes;
    sigset_t signals;
    sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(attributes.get(), &signals);
    sigaddset(&signals, SIGPIPE);
    ::posix_spawnattr_setsigdefault(attributes.get(), &signals);
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (const int failed = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ))
        return std::unexpected(CoreError::io_errno(failed));
    Child child(pid);
    // Only the child holds the write end now, so the reads end when it and
    // its descendants do.
    out->write_end.reset();
    null_device.reset();

    OutputReader reader(out->read_end, on_output);
    bool exited = false;
    std::chrono::milliseconds exit_wait = kFirstExitWait;
    for (;;) {
        if (!exited) exited = child.has_exited();
        if (exited && out->read_end) {
            auto held = reader.read_rest();
            if (!held) return std::unexpected(std::move(held.error()));
            if (*held) child.kill_group();
        }
        if (exited) break;
        if (poll.stop()) {
            child.stop();
            return ProgramEnd::Interrupted;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            child.stop();
            return ProgramEnd::TimedOut;
        }
        const auto wait =
            std::min(kInterruptCheckInterval, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        if (out->read_end) {
            if (auto got = reader.read_within(wait); !got) return std::unexpected(std::move(got.error()));
        } else {
            std::this_thread::sleep_for(std::min(exit_wait, wait));
            exit_wait = std::min(exit_wait * 2, kInterruptCheckInterval);
        }
    }
    const auto status = child.reap();
    if (!status) return std::unexpected(CoreError::io_errno(errno));
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? ProgramEnd::Succeeded : ProgramEnd::Failed;
}

}  // namespace mivora
