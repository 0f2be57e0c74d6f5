"""Indexes a repository and prints what the module reports about it."""
import json
import os
import sys

import mivora_py
from mivora.project import database_path, repository_root


def main(repo):
    if not os.path.isdir(repo):
        sys.exit(f"repository not found: {repo}")
    repo = repository_root(repo)
    print("mivora_py", mivora_py.__version__)
    stats = json.loads(mivora_py.index_repository(repo))
    print("index_repository:", json.dumps(stats))
    if stats["node_count"] == 0:
        print("no source files found")
        return
    db = database_path(repo)
    print("index_status:", mivora_py.index_status(db))
    print("get_graph_schema:", mivora_py.get_graph_schema(db))
    print("get_architecture:", mivora_py.get_architecture(db, stats["project_name"]))
    print("a few functions:")
    for node in json.loads(mivora_py.search_nodes(db, "", label="Function", limit=5)):
        print(f"  {node['id']:>5}  {node['qualified_name']}  lines {node['line_start']}-{node['line_end']}")
    print("changes since the index:", mivora_py.detect_changes(db, repo))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
