# Shared fixtures of the Python tests: unique project names and their databases removed afterwards,
# and a cache directory of the package's own for the whole run.
import os
import shutil
import tempfile
import uuid

import pytest

# The module's fixed directory, shared with every other user of the machine.
CACHE_DIR = "/tmp/mivora"

# The package's tools (CLI, MCP, watch, serve, index-many) keep their
# databases here during the tests, never in the user's own cache directory;
# subprocesses inherit it.
PACKAGE_CACHE_DIR = tempfile.mkdtemp(prefix="mivora-test-cache-")
os.environ["MIVORA_CACHE_DIR"] = PACKAGE_CACHE_DIR


def pytest_unconfigure(config):
    shutil.rmtree(PACKAGE_CACHE_DIR, ignore_errors=True)


@pytest.fixture
def unique_name():
    """A project name no other test (or test run) uses."""
    return "t" + uuid.uuid4().hex[:12]


@pytest.fixture
def cache_db(unique_name):
    """A database path inside the shared cache directory, removed afterwards."""
    os.makedirs(CACHE_DIR, exist_ok=True)
    path = os.path.join(CACHE_DIR, unique_name + ".gstore")
    yield path
    for suffix in ("", "-journal", "-wal", "-shm"):
        try:
            os.unlink(path + suffix)
        except FileNotFoundError:
            pass


@pytest.fixture
def make_repo(tmp_path, unique_name):
    """Builds a repository directory named after the unique project name from
    a {relative path: text or bytes} mapping; cleans its database afterwards."""
    created = []

    def build(files, name=None):
        root = tmp_path / (name or unique_name)
        root.mkdir(parents=True, exist_ok=True)
        for rel, content in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                path.write_bytes(content)
            else:
                path.write_text(content, encoding="utf-8")
        created.append(root.name)
        return root

    yield build
    for name in created:
        db = os.path.join(CACHE_DIR, name.replace("/", "_") + ".gstore")
        for suffix in ("", "-journal", "-wal", "-shm"):
            try:
                os.unlink(db + suffix)
            except FileNotFoundError:
                pass
