// Parsing one source text and running the extraction walk over its tree.
#include "extract/extract.h"

#include <cstdint>
#include <limits>

#include "core/fs.h"
#include "core/utf8.h"
#include "extract/grammar_tables.h"
#include "extract/syntax_tree.h"
#include "extract/tree_walk.h"

namespace mivora {
namespace {

// Parses text already known to be valid UTF-8 and walks the tree.
Result<FileExtraction> extract_valid_source(std::string_view source, Language language,
                                            std::string_view rel_path, std::string_view project) {
    // The spec supplies only the grammar here; the kind flags and field ids the walk reads come
    // from grammar_tables below, built once per language.
    const LanguageSpec& kinds = language_spec(language);
    // A new parser is made on every call, so extractions running on different threads never share
    // a parser.
    ParserHandle parser(ts_parser_new());
    // ts_parser_set_language fails when the grammar's ABI version lies outside the range the
    // runtime accepts; the error then reports the grammar's version against that range.
    if (!ts_parser_set_language(parser.get(), kinds.grammar)) {
        return std::unexpected(CoreError::parse(
            "Incompatible language version " + std::to_string(ts_language_abi_version(kinds.grammar)) +
            ". Must be between " + std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " and " +
            std::to_string(TREE_SITTER_LANGUAGE_VERSION)));
    }
    // Byte offsets in the tree are 32-bit.
    if (source.size() > std::numeric_limits<std::uint32_t>::max()) {
        // The check comes before parsing so that the cast to a 32-bit length below cannot drop
        // high bits of the size.
        return std::unexpected(CoreError::parse("source text too large: " + std::to_string(source.size()) + " bytes"));
    }
    // No old tree is passed, so every call is a full parse with no incremental reuse.
    TreeHandle tree(ts_parser_parse_string(parser.get(), nullptr, source.data(),
                                           static_cast<std::uint32_t>(source.size())));
    // A null tree ends the extraction with a parse error before any walk.
    if (!tree) return std::unexpected(CoreError::parse("tree-sitter returned None"));

    // The context holds views of the caller's source, project and path; they stay alive because
    // the walk finishes before this function returns.
    const WalkContext context{source, grammar_tables(language), project, rel_path};
    return walk_syntax_tree(ts_tree_root_node(tree.get()), context);
}

}  // namespace

// Any read error is returned unchanged; on success the text goes straight to the parse without the
// UTF-8 check that extract_source makes.
Result<FileExtraction> extract_file(const std::string& fs_path, Language language, std::string_view rel_path,
                                    std::string_view project, FileMeta* read_meta) {
    auto source = read_file_utf8(fs_path, read_meta);
    if (!source) return std::unexpected(std::move(source.error()));
    return extract_valid_source(*source, language, rel_path, project);
}

Result<FileExtraction> extract_source(std::string_view source, Language language, std::string_view rel_path,
                                      std::string_view project) {
    // Invalid UTF-8 is reported as an I/O error carrying kInvalidUtf8Stream, before a parser is
    // created.
    if (!valid_utf8(source)) return std::unexpected(CoreError::io(kInvalidUtf8Stream));
    return extract_valid_source(source, language, rel_path, project);
}

}  // namespace mivora
