// The content hash and the extraction cache's rule for files it need not read.
#include <string>
#include <vector>

#include "check.h"
#include "core/content_hash.h"
#include "pipeline/extraction_cache.h"

using namespace mivora;

// The hash must depend only on a text's bytes, so each text is hashed again from a fresh copy and
// must give the same value. Each text must also differ from every other text in the list. With 7
// fixed texts and 3 more for each of 6 lengths, that makes 25 texts and 300 pairs.
TEST(content_hashes_tell_near_texts_apart) {
    // Lengths around the 16-byte step, trailing zero bytes, one bit flipped.
    std::vector<std::string> texts = {"", std::string(1, '\0'), std::string(2, '\0'), "a", "b", "ab", "ba"};
    // Lengths 15, 16 and 17, and 31, 32 and 33, sit one byte either side of the 16- and 32-byte
    // boundaries. For length 16 the flipped byte is index 8, which turns 'x' into 'y'.
    for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u}) {
        std::string text(length, 'x');
        texts.push_back(text);
        texts.push_back(text + std::string(1, '\0'));
        // The flip comes after the zero-extended copy is pushed, so the flipped text has no
        // trailing zero byte.
        text[length / 2] ^= 1;
        texts.push_back(text);
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        CHECK(content_hash(texts[i]) == content_hash(std::string(texts[i])));
        // Starting j at i + 1 checks each unordered pair once and never compares a text with
        // itself.
        for (std::size_t j = i + 1; j < texts.size(); ++j) CHECK(!(content_hash(texts[i]) == content_hash(texts[j])));
    }
}

TEST(a_file_is_taken_as_unchanged_only_when_every_part_of_its_identity_is) {
    constexpr std::int64_t second = 1'000'000'000;
    CachedExtraction kept;
    kept.identity.device = 1;
    kept.identity.inode = 7;
    kept.identity.size = 100;
    kept.identity.mtime_ns = 50 * second;
    kept.identity.ctime_ns = 50 * second;
    // The check happened 10 seconds after the last change, which is well outside the one-second
    // window tested below, so the untouched identity counts as unchanged.
    kept.checked_at_ns = 60 * second;
    CHECK(ExtractionCache::unchanged(kept, kept.identity));

    struct Case {
        const char* what;
        void (*change)(FileMeta&);
    };
    // Each case alters exactly one field of the stored identity. A difference in any single field
    // must be enough to force a reread.
    const Case changed[] = {
        {"device", [](FileMeta& m) { m.device = 2; }},
        {"inode", [](FileMeta& m) { m.inode = 8; }},
        {"size", [](FileMeta& m) { m.size = 101; }},
        {"mtime", [](FileMeta& m) { m.mtime_ns += 1; }},
        {"ctime", [](FileMeta& m) { m.ctime_ns += 1; }},
    };
    for (const Case& c : changed) {
        FileMeta now = kept.identity;
        c.change(now);
        CHECK(!ExtractionCache::unchanged(kept, now));
    }
    // Changed within a second before it was read: a write right after the
    // read could carry the same times, so the file is read again.
    CachedExtraction racy = kept;
    // The check came only half a second after the 50-second mtime and ctime. Even with an
    // identical identity, the cached entry is not trusted.
    racy.checked_at_ns = 50 * second + second / 2;
    CHECK(!ExtractionCache::unchanged(racy, racy.identity));
}

TEST(a_run_of_another_project_starts_from_nothing) {
    ExtractionCache cache;
    cache.begin_run("shop");
    const std::vector<WalkedFile> files = {{"a.py", "a.py", Language::Python, "a.py"}};
    std::vector<FileUpdate> updates(1);
    updates[0].parsed.definitions.push_back(Definition{"f", "shop::a.py::f", 1, 2, NodeLabel::Function});
    cache.commit(files, std::move(updates), 0);
    CHECK_EQ(cache.size(), std::size_t{1});
    // Entries are looked up by both path and language, so the same path under JavaScript finds
    // nothing.
    CHECK(cache.find("a.py", Language::Python) != nullptr);
    CHECK(cache.find("a.py", Language::JavaScript) == nullptr);
    // Starting a run for the same project keeps the entries. A different project name empties the
    // cache.
    cache.begin_run("shop");
    CHECK_EQ(cache.size(), std::size_t{1});
    cache.begin_run("store");
    CHECK_EQ(cache.size(), std::size_t{0});
}

CHECK_MAIN
