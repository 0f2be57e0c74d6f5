"""File names that are not UTF-8: every lossy path stands for one real file,
the queries show that file's source, and a fresh index reports no changes."""
import json
import os

import pytest

import mivora_py as M

REAL_TEXT = "a\ufffd.py".encode()  # a file really named with U+FFFD

COLLISIONS = [
    # real names below the root, the one that is indexed
    pytest.param([b"a\xff.py"], b"a\xff.py", id="one-name-not-utf8"),
    pytest.param([b"a\xff.py", b"a\xfe.py"], b"a\xfe.py", id="two-names-first-in-byte-order"),
    pytest.param([b"a\xfe.py", REAL_TEXT, b"a\xff.py"], REAL_TEXT, id="the-name-that-is-the-text"),
    pytest.param([b"d\xff/x.py", b"d\xfe/x.py"], b"d\xfe/x.py", id="two-directory-names"),
]


def function_in(name):
    return "f_" + name.hex()


@pytest.mark.parametrize("names,kept", COLLISIONS)
def test_names_that_collide_after_lossy_conversion_give_one_file(tmp_path, unique_name, cache_db, names, kept):
    root = tmp_path / unique_name
    for name in names:
        path = os.path.join(os.fsencode(root), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(f"def {function_in(name)}():\n    return 1\n".encode())
    M.index_repository(str(root))

    kept_path = kept.decode(errors="replace")
    functions = json.loads(M.search_nodes(cache_db, "", label="Function"))
    assert [(f["name"], f["file_path"]) for f in functions] == [(function_in(kept), kept_path)]
    assert [f["file_path"] for f in json.loads(M.search_nodes(cache_db, "", label="File"))] == [kept_path]
    assert M.detect_changes(cache_db, str(root)) == "[]"
    if kept == REAL_TEXT:  # the one real name the lossy path reads back
        snippet = json.loads(M.get_snippet(cache_db, f"{unique_name}::{kept_path}::{function_in(kept)}", str(root)))
        assert snippet["content"].startswith(f"def {function_in(kept)}():")
