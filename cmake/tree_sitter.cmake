# The parser runtime and its three grammars, built from the pinned source
# distributions of their Python packages. The archives are fetched with pip at
# configure time, checked against the hashes below, unpacked into the build
# tree and compiled as one static C library. Nothing third-party is committed.
#
# The grammars, one line each: package|version|sha256 of the source
# archive|directory of the grammar's parser.c inside the archive|its external
# scanner in that directory, or "-" when the archive's is unusable and one is
# supplied below. A grammar's sources compile against the
# "tree_sitter/parser.h" in that directory.
set(MIVORA_TS_GRAMMARS
  "tree-sitter-python|0.25.0|b13e090f725f5b9c86aa455a268553c65cadf325471ad5b65cd29cac8a1a68ac|src|-"
  "tree-sitter-javascript|0.25.0|329b5414874f0588a98f1c291f1b28138286617aa907746ffe55adfdcf963f38|src|scanner.c"
  "tree-sitter-typescript|0.23.2|7b167b5827c882261cb7a50dfa0fb567975f9b315e87ed87ad0a0a3aedb3834d|typescript/src|-"
)

# The runtime, and the archives that fill gaps in two of the grammars above.
# Each entry: package|version|sha256 of the source archive.
set(MIVORA_TS_PACKAGES
  "tree-sitter|0.26.1|9919cbaf02d17fa9a4cd0e6da496aecf901b758e6eacf122eee393e3ef08aacd"
  # - tree-sitter-python 0.25.0 lacks src/scanner.c (indents, dedents, string
  #   tokens). The 0.23.6 archive carries a scanner for the same external token
  #   list that yields identical trees with the 0.25.0 parser; only that file
  #   is used (its own hash is checked below).
  # - tree-sitter-typescript 0.23.2 lacks the grammar header tree_sitter/parser.h
  #   of its language version (14). The 0.24.0 runtime archive carries that
  #   header (the runtime's lib/src/parser.h is the header grammars compile
  #   against); only the header and its two helpers are used.
  #   It also lacks common/scanner.h; see src/extract/typescript_scanner.c.
  "tree-sitter-python|0.23.6|354bfa0a2f9217431764a631516f85173e9711af2c13dbd796a8815acfe505d9"
  "tree-sitter|0.24.0|abd95af65ca2f4f7eca356343391ed669e764f37748b5352946f00f7fc78e734"
)
set(MIVORA_TS_PYTHON_SCANNER_SHA256
  "411b2357bc1286b171fd042ccb0f640109074cc341d3cd78b5628144887f7ab8")

set(MIVORA_TS_ROOT ${CMAKE_BINARY_DIR}/_deps/tree_sitter)
set(MIVORA_TS_ARCHIVES ${MIVORA_TS_ROOT}/archives)
set(MIVORA_TS_SOURCES ${MIVORA_TS_ROOT}/src)

# Fetches one source archive into MIVORA_TS_ARCHIVES (unless a verified copy is
# already there), verifies it and unpacks it. Sets <out_dir> to the archive's
# top directory.
function(mivora_fetch_sdist package version sha256 out_dir)
  set(archive ${MIVORA_TS_ARCHIVES}/${package}-${version}.tar.gz)
  set(unpack_dir ${MIVORA_TS_SOURCES}/${package}-${version})

  set(have_archive FALSE)
  if(EXISTS ${archive})
    file(SHA256 ${archive} actual)
    if(actual STREQUAL sha256)
      set(have_archive TRUE)
    else()
      file(REMOVE ${archive})
    endif()
  endif()

  if(NOT have_archive)
    message(STATUS "Fetching ${package}==${version}")
    set(download ${MIVORA_TS_ROOT}/download/${package}-${version})
    file(REMOVE_RECURSE ${download} ${unpack_dir})
    file(MAKE_DIRECTORY ${download})
    # A pip started inside another pip's isolated build inherits a PYTHONPATH
    # that hides pip itself; run it with the interpreter's own paths.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH --unset=PYTHONNOUSERSITE
              ${Python_EXECUTABLE} -m pip download --no-deps --no-binary :all:
              --disable-pip-version-check --quiet
              ${package}==${version} -d ${download}
      RESULT_VARIABLE pip_result
      OUTPUT_VARIABLE pip_output
      ERROR_VARIABLE pip_output)
    file(GLOB fetched ${download}/*.tar.gz)
    list(LENGTH fetched fetched_count)
    if(NOT pip_result EQUAL 0 OR NOT fetched_count EQUAL 1)
      message(FATAL_ERROR
        "Could not fetch the source archive of ${package}==${version} with "
        "'${Python_EXECUTABLE} -m pip download' (exit ${pip_result}):\n${pip_output}")
    endif()
    file(SHA256 ${fetched} actual)
    if(NOT actual STREQUAL sha256)
      message(FATAL_ERROR
        "Checksum mismatch for the source archive of ${package}==${version}:\n"
        "  expected sha256 ${sha256}\n"
        "  got      sha256 ${actual}\n"
        "Refusing to build with it.")
    endif()
    file(MAKE_DIRECTORY ${MIVORA_TS_ARCHIVES})
    file(RENAME ${fetched} ${archive})
    file(REMOVE_RECURSE ${download})
  endif()

  if(NOT EXISTS ${unpack_dir}/.unpacked)
    file(REMOVE_RECURSE ${unpack_dir})
    file(ARCHIVE_EXTRACT INPUT ${archive} DESTINATION ${unpack_dir})
    file(TOUCH ${unpack_dir}/.unpacked)
  endif()
  file(GLOB top LIST_DIRECTORIES true ${unpack_dir}/*)
  list(FILTER top EXCLUDE REGEX "/\\.unpacked$")
  list(LENGTH top top_count)
  if(NOT top_count EQUAL 1 OR NOT IS_DIRECTORY ${top})
    message(FATAL_ERROR "The archive of ${package}==${version} did not unpack into one directory")
  endif()
  set(${out_dir} ${top} PARENT_SCOPE)
endfunction()

foreach(entry ${MIVORA_TS_PACKAGES})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 package)
  list(GET fields 1 version)
  list(GET fields 2 sha256)
  mivora_fetch_sdist(${package} ${version} ${sha256} dir)
  string(MAKE_C_IDENTIFIER "${package}_${version}" key)
  set(MIVORA_TS_DIR_${key} ${dir})
endforeach()

set(ts_core ${MIVORA_TS_DIR_tree_sitter_0_26_1}/tree_sitter/core/lib)
set(MIVORA_TS_C_SOURCES ${ts_core}/src/lib.c)

# Each grammar: its parser and scanner, compiled against its own header.
foreach(entry ${MIVORA_TS_GRAMMARS})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 package)
  list(GET fields 1 version)
  list(GET fields 2 sha256)
  list(GET fields 3 subdir)
  list(GET fields 4 scanner)
  mivora_fetch_sdist(${package} ${version} ${sha256} dir)
  string(REPLACE "tree-sitter-" "" grammar "${package}")
  set(grammar_src ${dir}/${subdir})
  set(ts_${grammar} ${grammar_src})
  set(grammar_sources ${grammar_src}/parser.c)
  if(NOT scanner STREQUAL "-")
    list(APPEND grammar_sources ${grammar_src}/${scanner})
  endif()
  set_source_files_properties(${grammar_sources} PROPERTIES INCLUDE_DIRECTORIES ${grammar_src})
  list(APPEND MIVORA_TS_C_SOURCES ${grammar_sources})
endforeach()

# The gaps filled (see MIVORA_TS_PACKAGES).
set(ts_python_scanner ${MIVORA_TS_DIR_tree_sitter_python_0_23_6}/src/scanner.c)
set(ts_v14_header_src ${MIVORA_TS_DIR_tree_sitter_0_24_0}/tree_sitter/core/lib/src)

file(SHA256 ${ts_python_scanner} actual)
if(NOT actual STREQUAL MIVORA_TS_PYTHON_SCANNER_SHA256)
  message(FATAL_ERROR
    "Checksum mismatch for the Python grammar's scanner ${ts_python_scanner}:\n"
    "  expected sha256 ${MIVORA_TS_PYTHON_SCANNER_SHA256}\n"
    "  got      sha256 ${actual}")
endif()

# The TypeScript parser includes "tree_sitter/parser.h" of language version 14.
set(ts_typescript_include ${MIVORA_TS_ROOT}/include_v14)
foreach(header parser.h alloc.h array.h)
  configure_file(${ts_v14_header_src}/${header} ${ts_typescript_include}/tree_sitter/${header} COPYONLY)
endforeach()

set(ts_typescript_scanner ${PROJECT_SOURCE_DIR}/src/extract/typescript_scanner.c)
list(APPEND MIVORA_TS_C_SOURCES ${ts_python_scanner} ${ts_typescript_scanner})
foreach(source ${MIVORA_TS_C_SOURCES})
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "Missing parser source ${source}")
  endif()
endforeach()

add_library(mivora_treesitter STATIC ${MIVORA_TS_C_SOURCES})
set_target_properties(mivora_treesitter PROPERTIES C_VISIBILITY_PRESET hidden)
target_include_directories(mivora_treesitter
  PUBLIC ${ts_core}/include
  PRIVATE ${ts_core}/src)
# Third-party code: optimised whatever the build type, and compiled quietly.
target_compile_options(mivora_treesitter PRIVATE -O2 -w)
target_compile_definitions(mivora_treesitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
# The borrowed Python scanner compiles against the 0.25.0 grammar's header; the
# TypeScript parser against the version-14 header; the TypeScript scanner
# borrows the JavaScript scanner's source.
set_source_files_properties(${ts_python_scanner}
  PROPERTIES INCLUDE_DIRECTORIES ${ts_python})
set_source_files_properties(${ts_typescript}/parser.c
  PROPERTIES INCLUDE_DIRECTORIES ${ts_typescript_include})
set_source_files_properties(${ts_typescript_scanner}
  PROPERTIES INCLUDE_DIRECTORIES ${ts_javascript})
