"""The README's console examples are what the commands print on this checkout
(scripts/readme_examples.py writes them), and the script that keeps them so
replaces exactly the marked blocks."""
import importlib
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "readme_examples.py")


def load_script():
    """The script as a module, imported from its folder."""
    scripts = os.path.dirname(SCRIPT)
    if scripts not in sys.path:
        sys.path.insert(0, scripts)
    return importlib.import_module("readme_examples")


def test_readme_examples_print_what_the_commands_print():
    if shutil.which("git") is None or not os.path.exists(os.path.join(ROOT, ".git")):
        pytest.skip("the examples are run on a copy of a git checkout")
    done = subprocess.run([sys.executable, SCRIPT, "--check"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def test_render_replaces_marked_output_only_and_ignores_elapsed_time():
    script = load_script()
    outputs = {"mivora index": "project   demo\nnodes     7\ntime      3 ms\n", "mivora schema": "nodes  7\n"}
    text = "\n".join([
        "intro",
        "```console", "$ mivora index", "nodes     1", "```",  # not marked: left alone
        "<!-- example: a -->", "```console", "$ mivora index", "project   demo", "nodes     1",
        "time      64 ms", "$ mivora schema", "```", "<!-- /example -->",
        "outro",
    ])
    rendered = script.render(text, outputs.__getitem__)
    assert rendered == "\n".join([
        "intro",
        "```console", "$ mivora index", "nodes     1", "```",
        "<!-- example: a -->", "```console", "$ mivora index", "project   demo", "nodes     7",
        "time      3 ms", "$ mivora schema", "nodes  7", "```", "<!-- /example -->",
        "outro",
    ])
    # Only the elapsed time differs: the block is kept as it was, time and all.
    again = rendered.replace("time      3 ms", "time      64 ms")
    assert script.render(again, outputs.__getitem__) == again


def test_render_rejects_a_block_without_its_closing_marker():
    script = load_script()
    text = "<!-- example: a -->\n```console\n$ mivora schema\n```\nprose\n"
    with pytest.raises(script.ExampleError, match="example a"):
        script.render(text, lambda command: "")
