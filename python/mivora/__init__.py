"""Command-line tool and helpers around the mivora_py extension module."""
