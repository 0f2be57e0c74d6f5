"""One indexing run in a process of its own, for the MCP server.

The extension module holds the interpreter lock for the whole of a call, so an
index run inside the server would stop it from reading or answering anything
until the run ends. The server starts this module as a child process instead:

    python -m mivora._mcp_index_worker PATH MODE

It writes one JSON line to standard output, {"result": <the module's
document>} or {"error": <message>}, and exits.
"""

from __future__ import annotations

import json
import sys


def main(argv: list[str]) -> int:
    path, mode = argv
    try:
        import mivora_py

        from mivora.retry import while_locked

        # Only a reader's brief hold is waited out; a busy pipeline is reported at once.
        answer = {"result": while_locked(mivora_py.index_repository, path, mode)}
    except BaseException as exc:  # the module's internal fault derives from BaseException
        answer = {"error": str(exc) or type(exc).__name__}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
