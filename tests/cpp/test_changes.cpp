// detect_changes against stamps written straight into a database.
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "check.h"
#include "temp_dir.h"
#include "core/fs.h"
#include "pipeline/changes.h"
#include "store/graph_store.h"

using namespace mivora;

namespace {

// Sets both access and modification time to whole seconds, with zero nanoseconds, so a test can
// change a file's time without changing its size.
void set_mtime(const std::filesystem::path& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    CHECK(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
}

// A repository "<tmp>/chg_repo" with a.py, src/b.ts and node_modules/x/i.js.
struct Fixture {
    // dir is declared first because members are initialized in declaration order, and repo and db
    // are built from dir.path.
    TempDir dir;
    std::filesystem::path repo = dir.path / "chg_repo";
    std::string db = (dir.path / "graph.gstore").string();

    // Of these four files the tests expect only a.py and src/b.ts to be walked: node_modules is a
    // skipped directory and README.md has no source language.
    Fixture() {
        write_file(repo / "a.py", "print(1)\n");
        write_file(repo / "src/b.ts", "export const b = 1;\n");
        write_file(repo / "node_modules/x/i.js", "module.exports = 1;\n");
        write_file(repo / "README.md", "not source\n");
    }
    // Stamps the file as it is now: whole-second mtime and size. If stat fails, the check is
    // recorded and zeros are stored so the test can go on.
    StampRecord stamp_of(const std::string& rel) const {
        auto meta = stat_path((repo / rel).string());
        CHECK(meta.has_value());
        return {rel, {meta ? meta->mtime_seconds : 0, meta ? meta->size : 0}};
    }
    // Writes the stamps under the given project name; the tests use "chg_repo", the repository
    // directory's final component.
    void store_stamps(const std::string& project, const std::vector<StampRecord>& stamps) const {
        auto store = open_store(db);
        CHECK(store && store->write_file_stamps(project, stamps));
    }
};

// Renders each change as "path:type " with a trailing space, or the error message, so a single
// string comparison checks paths, kinds and order together.
std::string show(const Result<std::vector<FileChange>>& changes) {
    if (!changes) return "<error " + changes.error().message() + ">";
    std::string out;
    for (const FileChange& c : *changes) out += c.path + ":" + c.change_type + " ";
    return out;
}

}  // namespace

// Stamps stored under another project are not read, so both source files count as never indexed
// and are reported as added in rel_path byte order.
TEST(never_indexed_files_are_added_in_walk_order) {
    Fixture fx;
    fx.store_stamps("other_project", {fx.stamp_of("a.py")});  // another project's stamps do not count
    CHECK_EQ(show(detect_changes(fx.db, fx.repo.string())), std::string("a.py:added src/b.ts:added "));
}

TEST(unchanged_tree_reports_nothing) {
    Fixture fx;
    fx.store_stamps("chg_repo", {fx.stamp_of("a.py"), fx.stamp_of("src/b.ts")});
    CHECK_EQ(show(detect_changes(fx.db, fx.repo.string())), std::string(""));
    // The repository path's final component is the project, with or without a trailing slash.
    CHECK_EQ(show(detect_changes(fx.db, fx.repo.string() + "/")), std::string(""));
}

// a.py grows from 9 to 10 bytes, which changes its size, while src/b.ts keeps its size and gets an
// mtime 7 seconds later; either difference is reported as modified. The writes under node_modules
// and to README.md are never reported.
TEST(size_or_time_changes_are_modified_and_skipped_files_never_show) {
    Fixture fx;
    fx.store_stamps("chg_repo", {fx.stamp_of("a.py"), fx.stamp_of("src/b.ts")});
    write_file(fx.repo / "a.py", "print(12)\n");              // new size
    const auto b = fx.stamp_of("src/b.ts");
    set_mtime(fx.repo / "src/b.ts", static_cast<time_t>(b.stamp.mtime_seconds + 7));  // touched only
    write_file(fx.repo / "node_modules/x/i.js", "changed\n");
    write_file(fx.repo / "README.md", "changed too\n");
    CHECK_EQ(show(detect_changes(fx.db, fx.repo.string())), std::string("a.py:modified src/b.ts:modified "));
}

// Deleted entries come after the walk's entries and are sorted by byte: 'B' (0x42) comes before
// 'a' (0x61), and "a/gone.py" comes before "z_gone.py". a.py and src/b.ts are unchanged, so they
// do not appear.
TEST(stored_files_missing_from_the_walk_are_deleted_after_walk_entries_in_byte_order) {
    Fixture fx;
    write_file(fx.repo / "new.py", "x = 1\n");
    auto stamps = std::vector<StampRecord>{fx.stamp_of("a.py"), fx.stamp_of("src/b.ts")};
    for (const char* gone : {"z_gone.py", "B_gone.py", "a/gone.py"}) stamps.push_back({gone, {1, 1}});
    fx.store_stamps("chg_repo", stamps);
    CHECK_EQ(show(detect_changes(fx.db, fx.repo.string())),
             std::string("new.py:added B_gone.py:deleted a/gone.py:deleted z_gone.py:deleted "));
}

// The name holds byte 0xFF, which is not UTF-8, so it is reported under its lossy rel_path, where
// 0xFF becomes U+FFFD (EF BF BD).
TEST(non_utf8_file_names_are_examined_through_their_real_bytes) {
    Fixture fx;
    write_file(fx.repo / "b\xff.py", "x = 1\n");
    fx.store_stamps("chg_repo", {fx.stamp_of("a.py"), fx.stamp_of("src/b.ts")});
    CHECK_EQ(show(detect_changes(fx.db, fx.repo.string())), std::string("b\xef\xbf\xbd.py:added "));

    // Stored under its lossy name with the current stamp: unchanged.
    const auto raw = fx.stamp_of("b\xff.py");
    // Stored under the lossy name, with the stamp read through the real bytes, the file matches
    // its stamp and no change is reported.
    fx.store_stamps("chg_repo", {{"b\xef\xbf\xbd.py", raw.stamp}});
    CHECK_EQ(show(detect_changes(fx.db, fx.repo.string())), std::string(""));
}

// An existing empty directory gives no changes; a root that does not exist fails with
// ErrorKind::Other rather than reporting nothing.
TEST(empty_repositories_and_missing_roots) {
    TempDir dir;
    std::filesystem::create_directories(dir.path / "empty_repo");
    const std::string db = (dir.path / "graph.gstore").string();
    CHECK_EQ(show(detect_changes(db, (dir.path / "empty_repo").string())), std::string(""));

    auto missing = detect_changes(db, (dir.path / "no_such_repo").string());
    CHECK(!missing && missing.error().kind == ErrorKind::Other);
}

CHECK_MAIN
