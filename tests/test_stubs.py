"""The typed stubs of mivora_py: installed where type checkers find them, and
identical in every signature to the module's own text signatures."""

import importlib.metadata
import inspect
import os
import subprocess
import sys

import pytest

import mivora_py


def installed_stub():
    files = importlib.metadata.files("mivora-py") or []
    stub = next((f for f in files if str(f) == "mivora_py-stubs/__init__.pyi"), None)
    assert stub is not None, "the wheel installs no mivora_py-stubs/__init__.pyi"
    return stub.locate()


def stub_namespace():
    namespace = {}
    source = open(installed_stub(), encoding="utf-8").read()
    exec(compile(source, "mivora_py-stubs/__init__.pyi", "exec"), namespace)
    return namespace


def test_stub_signatures_match_the_module():
    stubs = stub_namespace()
    functions = [name for name in mivora_py.__all__ if name != "__version__"]
    assert len(functions) == 14
    for name in functions:
        actual = inspect.signature(getattr(mivora_py, name))
        stub = stubs[name]
        declared = inspect.signature(stub)
        assert [(p.name, p.kind, p.default) for p in declared.parameters.values()] == \
            [(p.name, p.kind, p.default) for p in actual.parameters.values()], name
        assert declared.return_annotation is (bool if name == "delete_project" else str), name
        assert stub.__doc__ and "\n" not in stub.__doc__.strip(), name
    assert issubclass(mivora_py.InternalFault, BaseException)
    assert not issubclass(mivora_py.InternalFault, Exception)


CLIENT = '''
import json
import mivora_py

stats: str = mivora_py.index_repository("/tmp/x", mode="fast")
nodes = json.loads(mivora_py.search_nodes("/tmp/x.gstore", "save", limit=5, exclude_entry_points=True))
gone: bool = mivora_py.delete_project("/tmp/x.gstore")
fan: str = mivora_py.trace_fan_with_body("db", "f", "/repo", include_body=True)
version: str = mivora_py.__version__
try:
    mivora_py.index_status("db")
except mivora_py.InternalFault as fault:
    print(fault)
'''

WRONG = '''
import mivora_py

count: int = mivora_py.index_status("db")
mivora_py.trace_fan("db", "f", depth="3")
mivora_py.get_snippet("db", "q")
text: str = mivora_py.delete_project("db")
'''


@pytest.mark.parametrize("source, errors", [(CLIENT, []), (WRONG, ["assignment", "arg-type", "call-arg", "assignment"])])
def test_mypy_strict_finds_and_checks_the_stubs(tmp_path, source, errors):
    pytest.importorskip("mypy")
    client = tmp_path / "client.py"
    client.write_text(source)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-color-output",
                           "--cache-dir", str(tmp_path / "cache"), str(client)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)
    found = [line.rsplit("[", 1)[1].rstrip("]") for line in done.stdout.splitlines() if ": error:" in line]
    assert found == errors, done.stdout
    assert done.returncode == (1 if errors else 0)


def test_the_installed_package_passes_mypy_strict(tmp_path):
    # The package is checked as users get it: installed, beside the stubs of
    # the module and of its own extension.
    pytest.importorskip("mypy")
    import mivora

    package = os.path.dirname(mivora.__file__)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-color-output",
                           "--cache-dir", str(tmp_path / "cache"), "-p", "mivora"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, (package, done.stdout)
