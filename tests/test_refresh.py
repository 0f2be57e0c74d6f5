"""Index runs through mivora._graph.IndexCache: after any edit, the refreshed
database is byte for byte the one a full index of the same tree writes, and
only the files whose bytes changed are parsed again."""
import os
import shutil
import threading
import time

import mivora_py
import pytest

from mivora import _graph
from support import git

SOURCE = {
    "shop/cart.py": "from shop.pricing import price\n\n\nclass Cart:\n    def total(self):\n"
                    "        return sum(price(item) for item in self.items)\n",
    "shop/pricing.py": "def price(item):\n    return item.cost * tax()\n\n\ndef tax():\n    return 1.2\n",
    "shop/views.py": "from flask import Flask\napp = Flask(__name__)\n\n\n@app.route('/cart')\n"
                     "def show_cart():\n    return Cart().total()\n",
    "tests/test_pricing.py": "from shop.pricing import price\n\n\ndef test_price():\n    assert price(None)\n",
    "web/app.js": "function render(cart) {\n  return format(cart);\n}\nfunction format(x) {\n  return String(x);\n}\n",
}


@pytest.fixture
def repo(make_repo):
    root = make_repo(SOURCE)
    git(root, "init", "-q")
    git(root, "add", ".")
    git(root, "commit", "-qm", "first")
    return root


def rewrite(path, text, keep_times_of=None):
    path.write_text(text)
    if keep_times_of is not None:
        os.utime(path, ns=(keep_times_of.st_atime_ns, keep_times_of.st_mtime_ns))


def edit_body(root):
    rewrite(root / "shop/pricing.py", SOURCE["shop/pricing.py"].replace("1.2", "1.25 + 0"))


def add_function(root):
    rewrite(root / "shop/cart.py", SOURCE["shop/cart.py"] + "\n\ndef empty():\n    return Cart()\n")


def delete_file(root):
    (root / "shop/views.py").unlink()


def add_file(root):
    rewrite(root / "shop/stock.py", "def in_stock(item):\n    return price(item) > 0\n")


def rename_file(root):
    (root / "web/app.js").rename(root / "web/main.js")


def same_bytes_again(root):
    for rel, text in SOURCE.items():
        rewrite(root / rel, text)


def same_size_same_mtime(root):
    # As an editor that restores the old time would leave it, right after the run.
    path = root / "shop/pricing.py"
    before = path.stat()
    rewrite(path, SOURCE["shop/pricing.py"].replace("1.2", "3.4"), keep_times_of=before)


EDITS = [
    # (edit, files parsed by the refresh)
    (edit_body, 1),
    (add_function, 1),
    (delete_file, 0),
    (add_file, 1),
    (rename_file, 1),
    (same_bytes_again, 0),
    (same_size_same_mtime, 1),
]


@pytest.mark.parametrize("edit, parsed", EDITS, ids=[edit.__name__ for edit, _ in EDITS])
def test_a_refresh_writes_what_a_full_index_writes(repo, tmp_path, edit, parsed):
    db = _graph.database_path(str(repo))
    cache = _graph.IndexCache()
    first = cache.index(str(repo))
    assert (first["files_parsed"], first["files_reused"]) == (len(SOURCE), 0)
    edit(repo)
    stats = cache.index(str(repo))
    assert stats["files_parsed"] == parsed
    assert stats["files_parsed"] + stats["files_reused"] == cache.files
    refreshed = tmp_path / "refreshed.gstore"
    shutil.copyfile(db, refreshed)
    full = mivora_py.index_repository(str(repo))
    assert refreshed.read_bytes() == open(db, "rb").read()
    assert f'"node_count":{stats["node_count"]},' in full


def test_a_cache_follows_one_project_and_one_run_at_a_time(make_repo, unique_name):
    first = make_repo({"a.py": "def a():\n    pass\n"}, name=unique_name + "_one")
    second = make_repo({"b.py": "def b():\n    pass\n", "c.py": "def c():\n    pass\n"}, name=unique_name + "_two")
    cache = _graph.IndexCache()
    assert cache.project is None and cache.files == 0
    cache.index(str(first))
    assert (cache.project, cache.files) == (first.name, 1)
    stats = cache.index(str(second))
    assert stats["files_parsed"] == 2 and (cache.project, cache.files) == (second.name, 2)
    cache.clear()
    assert cache.files == 0
    with pytest.raises(RuntimeError, match="No such file or directory"):
        cache.index(str(second / "missing"))


def test_a_cached_run_and_a_module_run_of_one_project_exclude_each_other(make_repo, unique_name):
    files = {f"pkg/m{i}.py": "".join(f"def f{i}_{j}():\n    return f{i}_{j + 1}()\n\n" for j in range(40))
             for i in range(1500)}
    root = make_repo(files, name=unique_name + "_big")
    build_file = _graph.database_path(str(root)) + ".tmp"
    cache = _graph.IndexCache()
    outcome = {}
    runner = threading.Thread(target=lambda: outcome.update(stats=cache.index(str(root))))
    runner.start()
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(build_file) and runner.is_alive() and time.monotonic() < deadline:
            time.sleep(0.001)
        assert os.path.exists(build_file), "the cached run never claimed its build file"
        with pytest.raises(RuntimeError, match=f"Pipeline busy — another index of project '{root.name}' is running"):
            mivora_py.index_repository(str(root))
        with pytest.raises(RuntimeError, match="in use by another index run"):
            cache.index(str(root))
    finally:
        runner.join()
    assert outcome["stats"]["node_count"] > 60000
