"""Creates a project database and prints what the module reports about it."""
import json
import os
import sys

import mivora_py

db = "/tmp/mivora/demo-main.gstore"
os.makedirs("/tmp/mivora", exist_ok=True)
print("mivora_py", mivora_py.__version__)
print("index_status:", mivora_py.index_status(db))
print("get_graph_schema:", mivora_py.get_graph_schema(db))
mivora_py.delete_project(db)
