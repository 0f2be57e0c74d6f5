// File reads that must neither block, run forever nor leave a root, and
// worker failures that must reach the calling thread.
#include <atomic>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "temp_dir.h"

using namespace mivora;

// Only regular files are read. A FIFO would block on open until a writer appears, and /dev/zero,
// directly or through a symlink, never ends. All three are refused with EINVAL (22), and a
// directory is refused with EISDIR (21).
TEST(only_regular_files_are_read) {
    TempDir dir;
    const std::string fifo = (dir.path / "fifo.py").string();
    CHECK_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string zero = (dir.path / "zero.py").string();
    CHECK_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    for (const std::string& path : {fifo, zero, std::string("/dev/zero")}) {
        const auto read = read_file_bytes(path);
        CHECK(!read);
        if (!read) CHECK_EQ(read.error().message(), std::string("IO error: Invalid argument (os error 22)"));
    }
    const auto directory = read_file_bytes(dir.path.string());
    CHECK(!directory);
    if (!directory) CHECK_EQ(directory.error().message(), std::string("IO error: Is a directory (os error 21)"));
    write_file(dir.path / "a.py", "x = 1\n");
    // value_or("") turns a failed read into a visible mismatch instead of an exception.
    CHECK_EQ(read_file_bytes((dir.path / "a.py").string()).value_or(""), std::string("x = 1\n"));
}

// A refusal to leave the root comes back as a successful read holding nullopt. A missing file
// inside the root comes back as an ENOENT error, so callers must check both layers.
TEST(reads_beneath_a_root_never_leave_it) {
    TempDir outside;
    write_file(outside.path / "secret.py", "secret\n");
    TempDir dir;
    const auto root = dir.path / "repo";
    write_file(root / "pkg" / "a.py", "inside\n");
    std::filesystem::create_symlink(outside.path / "secret.py", root / "abs_out.py");
    // The link climbs out of repo and its temporary directory into the outside one, so it reaches
    // the secret only when both temporary directories share a parent.
    std::filesystem::create_symlink("../../" + outside.path.filename().string() + "/secret.py", root / "rel_out.py");
    std::filesystem::create_symlink(outside.path, root / "out_dir");
    std::filesystem::create_symlink("pkg/a.py", root / "rel_in.py");
    std::filesystem::create_symlink(root / "pkg" / "a.py", root / "abs_in.py");
    const std::string root_text = root.string();
    struct Case {
        const char* rel_path;
        std::optional<std::string> text;  // nothing: refused as leading outside
        // Whether the path stays inside root once every link is resolved.
        bool beneath_by_real_path;
    };
    // "../repo/pkg/a.py" leaves and re-enters the root by name and is read.
    // "../repo/../repo/abs_out.py" still ends at a link that leads outside.
    const Case cases[] = {
        {"pkg/a.py", "inside\n", true},
        {"rel_in.py", "inside\n", true},
        {"abs_in.py", "inside\n", true},
        {"abs_out.py", std::nullopt, false},
        {"out_dir/secret.py", std::nullopt, false},
        {"../repo/pkg/a.py", "inside\n", true},
        {"../repo/../repo/abs_out.py", std::nullopt, false},
        {"/etc/hostname", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto read = read_file_utf8_beneath(root_text, c.rel_path);
        CHECK(read.has_value());
        // Each side is prefixed with the path so that a failing CHECK_EQ names its case.
        if (read) CHECK_EQ(std::string(c.rel_path) + " -> " + read->value_or("(outside)"),
                           std::string(c.rel_path) + " -> " + c.text.value_or("(outside)"));
        // Absolute paths are not given to real_path_is_beneath.
        if (c.rel_path[0] == '/') continue;
        // value_or(false) counts an error as outside.
        const bool beneath = real_path_is_beneath(root_text, c.rel_path).value_or(false);
        CHECK_EQ(std::string(c.rel_path) + (beneath ? " in" : " out"),
                 std::string(c.rel_path) + (c.beneath_by_real_path ? " in" : " out"));
    }
    // The relative link leaving the root, checked by real path as well.
    CHECK(!real_path_is_beneath(root_text, "rel_out.py").value_or(true));
    const auto missing = read_file_utf8_beneath(root_text, "pkg/missing.py");
    CHECK(!missing);
    if (!missing) CHECK_EQ(missing.error().message(), std::string("IO error: No such file or directory (os error 2)"));
}

TEST(an_exception_on_a_worker_reaches_the_calling_thread) {
    std::atomic<int> done{0};
    bool caught = false;
    try {
        // Four workers share 1000 indices, and index 10 throws. The exception must come back to
        // this thread with its type and message. A count below 1000 shows that the remaining
        // indices were not all run after the failure.
        parallel_for(1000, 4, [&](std::size_t i) {
            if (i == 10) throw std::runtime_error("worker failure");
            done.fetch_add(1);
        });
    } catch (const std::runtime_error& e) {
        caught = std::string(e.what()) == "worker failure";
    }
    CHECK(caught);
    CHECK(done.load() < 1000);
}

TEST(interrupt_poll_asks_once_and_keeps_its_answer) {
    int asked = 0;
    // The callback counts its calls in asked and answers stop from the second call on.
    Interrupt interrupt{[](void* context) { return ++*static_cast<int*>(context) >= 2; }, &asked};
    InterruptPoll poll(interrupt);
    CHECK(!poll.stop_now());
    // stop() is rate-limited while stop_now() always asks. After stop_now() has returned true,
    // that answer is kept: neither later call asks again, so asked stays 2.
    CHECK(!poll.stop());  // too soon after the last check: not asked
    CHECK_EQ(asked, 1);
    CHECK(poll.stop_now());
    CHECK(poll.stop());
    CHECK(poll.stop_now());
    CHECK_EQ(asked, 2);
    // A default-constructed Interrupt never asks for a stop.
    CHECK(!InterruptPoll(Interrupt{}).stop_now());
}

CHECK_MAIN
