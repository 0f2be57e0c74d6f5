// The fixed name lists of the repository walk. Every comparison against them
// is exact and case-sensitive, on the final path component only.
#pragma once

#include <string_view>

namespace mivora {

// Directories that are never entered.
inline constexpr std::string_view SKIP_DIRS[] = {
    ".git", ".hg", ".svn", ".worktrees", ".idea", ".vs", ".vscode", ".eclipse", ".claude",
    ".cache", ".eggs", ".env", ".mypy_cache", ".nox", ".pytest_cache", ".ruff_cache", ".tox",
    ".venv", "__pycache__", "env", "htmlcov", "site-packages", "venv", ".npm", ".nyc_output",
    ".pnpm-store", ".yarn", "bower_components", "coverage", "node_modules", ".next", ".nuxt",
    ".svelte-kit", ".angular", ".turbo", ".parcel-cache", ".docusaurus", ".expo", "dist", "obj",
    "Pods", "target", "temp", "tmp", ".terraform", ".serverless", "bazel-bin", "bazel-out",
    "bazel-testlogs", ".cargo", ".stack-work", ".dart_tool", "zig-cache", "zig-out", ".metals",
    ".bloop", ".bsp", ".ccls-cache", ".clangd", "elm-stuff", "_opam", ".cpcache", ".shadow-cljs",
    ".vercel", ".netlify", ".qdrant_code_embeddings", ".tmp", "vendor",
};

// Directories that fast mode does not enter either.
inline constexpr std::string_view FAST_SKIP_DIRS[] = {
    "generated", "gen", "auto-generated", "fixtures", "testdata", "test_data", "__tests__",
    "__mocks__", "__snapshots__", "__fixtures__", "__test__", "docs", "doc", "documentation",
    "examples", "example", "samples", "sample", "assets", "static", "public", "media",
    "third_party", "thirdparty", "3rdparty", "external", "migrations", "seeds", "e2e",
    "integration", "locale", "locales", "i18n", "l10n", "scripts", "tools", "hack", "bin",
    "build", "out",
};

// File-name endings that are never listed.
inline constexpr std::string_view SKIP_SUFFIXES[] = {
    "~", ".tmp", ".pyc", ".pyo", ".o", ".a", ".so", ".db", ".dll", ".class", ".png",
    ".jpg", ".jpeg", ".gif", ".ico", ".bmp", ".svg", ".tiff", ".webp", ".wasm", ".node",
    ".exe", ".bin", ".dat", ".sqlite", ".sqlite3", ".woff", ".woff2", ".ttf", ".eot", ".otf",
};

// File-name endings that fast mode leaves out.
inline constexpr std::string_view FAST_SKIP_SUFFIXES[] = {
    ".zip", ".tar", ".gz", ".bz2", ".xz", ".rar", ".7z", ".jar", ".war", ".ear", ".mp3", ".mp4",
    ".avi", ".mov", ".wav", ".flac", ".ogg", ".mkv", ".webm", ".pdf", ".doc", ".docx", ".xls",
    ".xlsx", ".ppt", ".pptx", ".odt", ".ods", ".map", ".min.js", ".min.css", ".pem", ".crt",
    ".key", ".cer", ".p12", ".pb", ".avro", ".parquet", ".beam", ".elc", ".rlib", ".coverage",
    ".prof", ".out", ".patch", ".diff",
};

// Whole file names that fast mode leaves out.
inline constexpr std::string_view FAST_SKIP_NAMES[] = {
    "LICENSE", "LICENSE.txt", "LICENSE.md", "LICENSE-MIT", "LICENSE-APACHE", "LICENCE",
    "LICENCE.txt", "LICENCE.md", "CHANGELOG", "CHANGELOG.md", "CHANGES.md", "HISTORY",
    "HISTORY.md", "AUTHORS", "AUTHORS.md", "CONTRIBUTORS", "CONTRIBUTORS.md", "CODEOWNERS",
    "go.sum", "yarn.lock", "pnpm-lock.yaml", "Pipfile.lock", "poetry.lock", "Gemfile.lock",
    "Cargo.lock", "mix.lock", "flake.lock", "pubspec.lock", "composer.lock",
    "package-lock.json", "configure", "Makefile.in", "config.guess", "config.sub",
};

// Name fragments: fast mode leaves out a file whose name contains any of them.
inline constexpr std::string_view FAST_SKIP_FRAGMENTS[] = {
    ".d.ts", ".bundle.", ".chunk.", ".generated.", ".pb.go", "_pb2.py", ".pb2.py",
    "_grpc.pb.go", "_string.go", "mock_", "_mock.", "_test_helpers.", ".stories.", ".spec.",
    ".test.",
};

}  // namespace mivora
