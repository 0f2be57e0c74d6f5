# Shared fixtures of the Python tests: unique project names and their databases removed afterwards,
# a cache directory of the package's own for the whole run, and the shop and hub repositories indexed.
import os
import shutil
import tempfile
import uuid

import pytest

import support
from mivora import project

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
    os.makedirs(support.MODULE_CACHE_DIR, exist_ok=True)
    path = support.module_db_path(unique_name)
    yield path
    support.remove_database(path)


@pytest.fixture
def make_repo(tmp_path, unique_name):
    """Builds a repository directory named after the unique project name from
    a {relative path: text or bytes} mapping; cleans its database afterwards."""
    created = []

    def build(files, name=None):
        root = tmp_path / (name or unique_name)
        root.mkdir(parents=True, exist_ok=True)
        support.write_repo(root, files)
        created.append(root.name)
        return root

    yield build
    for name in created:
        support.remove_database(support.module_db_path(name))


@pytest.fixture(scope="module")
def cli_shop(tmp_path_factory):
    """(root, finished run) of the shop repository under a unique name, indexed
    once through the mivora command."""
    root = support.write_repo(tmp_path_factory.mktemp("repos") / ("shop" + uuid.uuid4().hex[:10]), support.SHOP)
    done = support.run("index", str(root), check_status=0)
    yield root, done
    support.remove_database(project.database_path(root))
    support.remove_database(project.module_database_path(root))  # where a test has the module index it


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    """(database, project, root) of the hub repository, indexed once."""
    root = support.write_repo(tmp_path_factory.mktemp("repos") / ("hub" + uuid.uuid4().hex[:10]),
                              support.hub_repository())
    stats = project.index(str(root))
    db = project.database_path(root)
    yield db, stats["project_name"], root
    support.remove_database(db)
