"""What several test files share: the fixture repositories (the shop, the hub),
running the mivora command, writing repositories and git histories, removing
databases, and the one decoder of stored records for the tests that check the
bytes a run writes. Tests that only need nodes and edges read them through
mivora._graph instead."""
import os
import sqlite3
import struct
import subprocess
import sys

from mivora import _graph, project

# The module's fixed directory, shared with every other user of the machine.
MODULE_CACHE_DIR = "/tmp/mivora"
MIVORA = os.path.join(os.path.dirname(sys.executable), "mivora")
# What a database leaves beside itself: its journals and a build in progress.
DATABASE_COMPANIONS = ("", "-journal", "-wal", "-shm", ".tmp")

# The stored order of labels and edge types: a record holds the index.
LABELS = ["Project", "Folder", "File", "Function", "Method", "Class", "Interface", "Struct", "Enum",
          "Variable", "Route", "Test"]
EDGE_TYPES = ["CONTAINS_FILE", "CONTAINS_FOLDER", "CALLS", "CALLED_BY", "USES", "USED_BY", "IMPORTS",
              "TYPE_REF", "TESTS", "TESTS_FILE", "CO_CHANGED", "SIMILAR_TO", "HANDLES", "CONFIGURES",
              "DATA_FLOWS"]

# A small Python application: a class whose save() calls two functions, a
# service that builds and saves it, and a main that registers a user.
SHOP = {
    "app/__init__.py": "",
    "app/models.py": (
        "class User:\n"
        "    def __init__(self, name):\n"
        "        self.name = name\n"
        "\n"
        "    def save(self):\n"
        "        validate(self.name)\n"
        "        return store(self)\n"
        "\n"
        "\n"
        "def validate(name):\n"
        "    if not name:\n"
        "        raise ValueError(\"empty name\")\n"
        "\n"
        "\n"
        "def store(user):\n"
        "    return user\n"
    ),
    "app/service.py": (
        "from app.models import User\n"
        "\n"
        "\n"
        "def register(name):\n"
        "    user = User(name)\n"
        "    return user.save()\n"
    ),
    "main.py": "from app.service import register\n\n\ndef main():\n    register(\"ada\")\n",
}

VIEW_FILES = 60
VIEWS_PER_FILE = 5


def hub_repository():
    """core/hub.py::get_object, called by 300 views in 60 files; each file
    also has a run() and a ModelN.save(), so 'run' and 'save' name 60 nodes
    and link as SIMILAR_TO in 2 x 1,770 pairs."""
    files = {
        "core/__init__.py": "",
        "core/hub.py": "def get_object(key):\n    return lookup(key)\n\n\ndef lookup(key):\n    return key\n",
        "views/__init__.py": "",
    }
    for f in range(VIEW_FILES):
        body = ["from core.hub import get_object", ""]
        for k in range(VIEWS_PER_FILE):
            body += [f"def view_{f}_{k}():", f"    return get_object({k})", ""]
        body += ["def run():", f"    return view_{f}_0()", ""]
        body += [f"class Model{f}:", "    def save(self):", "        return get_object(self)", ""]
        files[f"views/v{f:02}.py"] = "\n".join(body)
    return files


def run(*args, cwd=None, env=None, check_status=None):
    """The mivora command as a user runs it; check_status, when given, is the exit status it must have."""
    done = subprocess.run([MIVORA, *args], cwd=cwd, env=env, capture_output=True, timeout=120)
    if check_status is not None:
        assert done.returncode == check_status, done.stderr.decode(errors="replace")
    return done


def text(done):
    return done.stdout.decode()


def write_repo(root, files):
    """root filled from a {relative path: text or bytes} mapping."""
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return root


def git(root, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=root, check=True,
                   capture_output=True)


def module_db_path(project):
    """Where the module keeps the database of a project."""
    return os.path.join(MODULE_CACHE_DIR, project.replace("/", "_") + ".gstore")


def remove_database(db):
    """db, its companions and the record of its repository, where present."""
    for suffix in DATABASE_COMPANIONS:
        try:
            os.unlink(db + suffix)
        except FileNotFoundError:
            pass
    try:
        os.unlink(project.repository_record(db))
    except FileNotFoundError:
        pass


def linked(db, edge_type):
    """{(source, target): properties} of the edges of one type, each end named by
    its file path (by its qualified name without the project for SIMILAR_TO)."""
    nodes, edges = _graph.read_graph(db, edges=[edge_type])
    by_id = {node["id"]: node for node in nodes}

    def end(node_id):
        node = by_id[node_id]
        return node["qualified_name"].split("::", 1)[1] if edge_type == "SIMILAR_TO" else node["file_path"]

    return {(end(e["source_id"]), end(e["target_id"])): e["properties"] for e in edges}


class Reader:
    """Reads a stored record field by field: little-endian integers, texts
    with their length first, a presence byte before each optional field."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        assert len(chunk) == n
        self.pos += n
        return chunk

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def text(self):
        return self.take(self.u64()).decode("utf-8")

    def present(self):
        return self.take(1) == b"\x01"

    def props(self):
        return dict((self.text(), self.text()) for _ in range(self.u64()))


def decode_graph(path):
    """(nodes by id, edges by (source, target, type), stamps by key), decoded
    from the bytes of the database file."""
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        nodes = {}
        for (value,) in con.execute("select value from nodes"):
            r = Reader(value)
            node_id, label, name, qn = r.u64(), LABELS[r.u32()], r.text(), r.text()
            file_path = r.text() if r.present() else None
            line_start, line_end = r.u32(), r.u32()
            nodes[node_id] = dict(label=label, name=name, qn=qn, file_path=file_path,
                                  lines=(line_start, line_end), props=r.props())
        edges = {}
        for (value,) in con.execute("select value from edges"):
            r = Reader(value)
            source, target, edge_type = r.u64(), r.u64(), EDGE_TYPES[r.u32()]
            confidence = struct.unpack("<d", r.take(8))[0] if r.present() else None
            edges[(source, target, edge_type)] = confidence
        stamps = {key: struct.unpack("<QQ", value) for key, value in con.execute("select key, value from file_hashes")}
    finally:
        con.close()
    return nodes, edges, stamps
