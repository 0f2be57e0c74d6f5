"""Agent-sized answers on their own: pages of generated lists read back whole,
every answer within its cap, and long single documents cut with a note."""

import json
import os
import random

import pytest

from mivora.answers import CUT_MARK, ENTRY_LIMIT, TEXT_LIMIT_BYTES, capped_document, page


def size(text):
    return len(text.encode("utf-8"))


def entries(kind, count):
    """count generated entries of one kind; seeded, so a failure repeats."""
    rng = random.Random(count)
    if kind == "small":
        return [{"id": i, "name": f"f{i}"} for i in range(count)]
    if kind == "varied":  # now and then one larger than a whole answer
        return [{"id": i, "body": "x" * rng.choice([10, 500, 5000, 3 * TEXT_LIMIT_BYTES])} for i in range(count)]
    if kind == "multibyte":  # four bytes a character, and characters JSON escapes
        return [{"id": i, "name": "\U0001f600" * rng.randint(1, 900) + "\n\t\"\\" * rng.randint(0, 900)}
                for i in range(count)]
    raise ValueError(kind)


def read_all(items, limit, complete=True):
    """Every page of items, following next from offset 0."""
    pages, offset = [], 0
    while True:
        text = page(items, offset, limit, complete)
        assert size(text) <= TEXT_LIMIT_BYTES
        answer = json.loads(text)
        pages.append(answer)
        assert answer["offset"] == offset and answer["shown"] == len(answer["results"]) <= limit
        if not answer["more"]:
            return pages
        assert answer["truncated"] and answer["next"].startswith(f"call again with offset={offset + answer['shown']}")
        assert answer["shown"] > 0 or limit == 0
        offset += answer["shown"]
        assert len(pages) <= len(items) + 1


@pytest.mark.parametrize("kind, count", [("small", 0), ("small", 5000), ("varied", 300), ("multibyte", 400)])
@pytest.mark.parametrize("limit", [1, 7, ENTRY_LIMIT, 100000])
def test_pages_read_back_the_whole_list_within_the_cap(kind, count, limit):
    items = entries(kind, count)
    pages = read_all(items, limit)
    read = [entry for answer in pages for entry in answer["results"]]
    assert [entry["id"] for entry in read] == [entry["id"] for entry in items]  # no gap, no repeat
    for got, want in zip(read, items):
        if got != want:  # only an entry too large for any answer is changed: its long text cut, and said so
            assert size(json.dumps(want)) > TEXT_LIMIT_BYTES
            kept, mark = got["body"].split("… [")
            assert want["body"].startswith(kept) and mark.startswith(f"{len(want['body']) - len(kept)} more")
    assert all(answer["total"] == count for answer in pages)
    assert [answer["left_out"] for answer in pages][-1] == 0
    if kind == "small" and count:
        first = pages[0]
        # Small entries: the limit cuts (a larger one would give more); else the size does.
        assert first["shown"] == min(limit, count) or size(json.dumps(first)) > TEXT_LIMIT_BYTES * 0.9
        assert first["next"].endswith("(or a larger limit)") == (first["shown"] == limit)


def test_a_list_known_to_go_on_has_no_total():
    items = entries("small", 11)
    first = json.loads(page(items, 0, 10, complete=False))
    assert first["more"] and first["truncated"] and "total" not in first and "left_out" not in first
    assert first["next"] == "call again with offset=10 (or a larger limit)"
    assert json.loads(page(items, 10, 10, complete=True))["results"] == [items[10]]
    past_the_end = json.loads(page(items, 50, 10))
    assert (past_the_end["results"], past_the_end["more"], past_the_end["left_out"]) == ([], False, 0)


@pytest.mark.parametrize("document, left_out, cut", [
    (None, None, None),
    ({"project_name": "p", "packages": ["a", "b"], "summary": "2 nodes"}, None, None),
    ({"packages": [f"pkg{i}" for i in range(ENTRY_LIMIT + 37)], "top_files": ["x.py"]}, {"packages": 37}, None),
    ({"packages": [f"{'d' * 1000}{i}" for i in range(150)], "top_files": ["x.py"]}, "packages", None),
    ({"file_path": "big.py", "line_start": 1, "content": "y\n" * 100000}, None, "content"),
])
def test_documents_are_cut_to_the_cap_and_say_what_they_left_out(document, left_out, cut):
    text = capped_document(document)
    assert size(text) <= TEXT_LIMIT_BYTES
    answer = json.loads(text)
    if left_out is None and cut is None:
        assert answer == document  # fits: the module's document as it is
        return
    assert answer["truncated"] is True and answer["next"] == "raw=true gives the whole document"
    if isinstance(left_out, dict):
        assert answer["left_out"] == left_out
    elif left_out:
        shown = len(answer[left_out])
        assert 0 < shown < len(document[left_out]) and answer["left_out"] == {left_out: len(document[left_out]) - shown}
        assert answer[left_out] == document[left_out][:shown]
    if cut:
        kept = answer[cut].split("… [")[0]
        assert document[cut].startswith(kept) and answer["cut_characters"] == {cut: len(document[cut]) - len(kept)}
        assert answer[cut].endswith(CUT_MARK.format(len(document[cut]) - len(kept)))


def test_ranked_search_pages_put_the_exact_name_on_the_first_page(make_repo):
    from mivora import project
    from mivora.answers import QUERIES, ranked_nodes

    root = make_repo({"a.py": "def aget_item():\n    pass\n", "b.py": "def get_item_list():\n    pass\n",
                      "z.py": "def get_item():\n    pass\n"})
    name = project.index(str(root))["project_name"]
    db = project.database_path(root)
    try:
        pages = [json.loads(QUERIES["ranked_search_page"](db, "get_item", offset, 1, {})) for offset in range(3)]
        assert [p["results"][0]["qualified_name"] for p in pages] == \
            [f"{name}::z.py::get_item", f"{name}::b.py::get_item_list", f"{name}::a.py::aget_item"]
        assert [p["more"] for p in pages] == [True, True, False]
        whole = json.loads(QUERIES["ranked_search_whole"](db, "get_item", None, {"label": "Function"}))
        assert whole == [p["results"][0] for p in pages]
        with pytest.raises(ValueError, match="invalid regular expression for name_pattern"):
            ranked_nodes(db, "get_item", 10, {"name_pattern": "(unclosed"})
    finally:
        os.unlink(db)
