"""The web explorer (mivora serve) over HTTP, on a small repository: each page
kind, escaping of outside names, 404s, the local-only guard, the re-index
button, files outside the root, pages answered while another is slow, and
the server's bounds on slow and idle clients."""

import contextlib
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import pytest

pytest.importorskip("starlette")
pytest.importorskip("pygments")
from starlette.testclient import TestClient  # noqa: E402

from mivora import project  # noqa: E402
from mivora.project import database_path  # noqa: E402
from mivora.web import facts  # noqa: E402
from mivora.web.app import create_app  # noqa: E402
from support import MIVORA, SHOP, git, remove_database, write_repo  # noqa: E402

BASE = "http://127.0.0.1:8765"
HOSTILE_FILE = "app/<img src=x onerror=alert(1)>.py"
HOSTILE_ROUTE = "/<script>alert(1)</script>"

# The shop with a route module, a test, a file out of the way and names that
# must come out escaped.
WEB_SHOP = {
    **SHOP,
    "app/views.py": (
        "from app.service import register\n\n\n"
        "@app.get(\"/users\")\n"
        "def create_user(name):\n"
        "    return register(name)\n\n\n"
        f"@app.get(\"{HOSTILE_ROUTE}\")\n"
        "def hostile_view():\n"
        "    return 1\n"
    ),
    HOSTILE_FILE: "def test_hostile():\n    return '<script>alert(2)</script>'\n",
    "app/leak.py": "def leak():\n    return 0\n",
    "tests/test_models.py": "from app.models import User\n\n\ndef test_save():\n    User('ada').save()\n",
}


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    """The shop repository with a history in which models.py and service.py
    changed together three times, indexed; its database removed afterwards."""
    root = tmp_path_factory.mktemp("web") / ("shop" + os.urandom(5).hex())
    write_repo(root, WEB_SHOP)
    git(root, "init", "-q")
    git(root, "add", "-A")
    git(root, "commit", "-qm", "start")
    for round_ in range(3):
        for rel in ("app/models.py", "app/service.py"):
            with open(root / rel, "a") as file:
                file.write(f"# change {round_}\n")
        git(root, "commit", "-qam", f"change {round_}")
    project.index(str(root))
    yield root
    remove_database(database_path(str(root)))


@contextlib.contextmanager
def running_server(root, log, *options):
    """`mivora [options] serve` of root on a free port, as a user starts it:
    the process and its port; its standard error goes to log."""
    with open(log, "w") as errors:
        server = subprocess.Popen([MIVORA, *options, "serve", "--repo", str(root), "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=errors, text=True)
    try:
        line = server.stdout.readline()
        found = re.search(r" at http://127\.0\.0\.1:([0-9]+)/ ", line)
        assert found is not None, line + log.read_text()
        yield server, int(found[1])
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


@pytest.fixture(scope="module")
def served(shop, tmp_path_factory):
    with running_server(shop, tmp_path_factory.mktemp("served") / "stderr") as process_and_port:
        yield process_and_port


def status_of(port, request):
    """The status code of the server's answer to a raw request."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(request)
        answer = b""
        while b"\r\n" not in answer and (chunk := sock.recv(4096)):
            answer += chunk
    return int(answer.split(b" ", 2)[1])


@pytest.fixture(scope="module")
def client(shop):
    with TestClient(create_app(str(shop)), base_url=BASE, follow_redirects=False) as client:
        yield client


def qn(root, relative):
    return f"{root.name}::{relative}"


def node_path(root, relative):
    return "/node?qn=" + urllib.parse.quote(qn(root, relative), safe="")


def test_project_page(client, shop):
    page = client.get("/")
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    html = page.text
    assert f"<h1>{shop.name}</h1>" in html
    for piece in ("<td>Function</td>", "<td>CALLS</td>", "<td>HANDLES</td>", "Python",
                  # entry points, routes (method, path, handler) and the largest files, as links
                  '>main.py::main</a>', "<td>GET</td><td>/users</td>", ">app/views.py::create_user</a>",
                  f'href="{node_path(shop, "app/models.py::__file__")}"'.replace("&", "&amp;")):
        assert piece in html, piece


def test_search_page_and_fragment(client, shop):
    html = client.get("/search", params={"q": "save"}).text
    assert '<ol class="nodes results">' in html
    assert ">app/models.py::User.save</a>" in html and "app/models.py:5" in html
    # The list alone, for search as you type; the node named exactly so comes first.
    fragment = client.get("/search", params={"q": "store", "partial": "1"}).text
    assert "<html" not in fragment and fragment.index("app/models.py::store") < fragment.index("app/models.py:15") + 50
    assert client.get("/search", params={"q": "validate", "label": "Class", "partial": "1"}).text == \
        '<p class="none">No matching nodes.</p>'
    labelled = client.get("/search", params={"q": "", "label": "Route", "partial": "1"}).text
    assert "route:GET:/users" in labelled
    # The node named so (in another letter case) before the route /users, which name order puts first.
    ranked = client.get("/search", params={"q": "user", "partial": "1"}).text
    assert re.findall(r'<a class="node"[^>]*>([^<]*)</a>', ranked)[:2] == ["app/models.py::User",
                                                                           "app/models.py::User.__init__"]
    bad = client.get("/search", params={"q": "x", "pattern": "(", "partial": "1"})
    assert bad.status_code == 200 and "invalid regular expression" in bad.text


def test_node_page(client, shop):
    page = client.get(node_path(shop, "app/models.py::User.save"))
    assert page.status_code == 200
    html = page.text
    # the source, highlighted, its lines numbered from the definition's first line
    assert 'class="source"' in html and 'href="#L-5"' in html and 'id="L-7"' in html
    assert '<span class="k">def</span>' in html
    callers, callees = html.split('id="callers"')[1].split('id="callees"')
    assert ">register</a>" in callers and ">test_save</a>" in callers
    assert ">validate</a>" in callees and ">store</a>" in callees
    assert 'class="conf conf-high"' in callees and ">0.90<" in callees
    assert 'id="tests"' in html and ">tests/test_models.py</a>" in html.split('id="tests"')[1]
    assert ">app/service.py</a>" in html.split('id="co-changed"')[1]
    assert 'id="similar"' in html and ">tests/test_models.py::test_save</a>" in html.split('id="similar"')[1]
    # the picture: inline SVG whose nodes link to their pages
    svg = html[html.index("<svg"):html.index("</svg>")]
    assert 'class="graph"' in svg and "<!--" not in svg and "<?xml" not in html
    assert f'xlink:href="{node_path(shop, "app/models.py::validate")}"'.replace("&", "&amp;") in svg


@pytest.mark.parametrize("relative, pieces", [
    ("app/views.py::create_user", ['id="routes"', ">/users</a>", "Routes"]),
    ("route:GET:/users", ["Handlers", ">create_user</a>", "app/views.py:5"]),
    ("app/models.py::__file__", ['id="contents"', ">User.save</a>", 'id="L-1"', '<span class="nc">User</span>']),
    ("__folder__::app", ['id="contents"', ">app/models.py</a>", "<h1>app</h1>"]),
])
def test_node_pages_of_every_kind(client, shop, relative, pieces):
    wanted = relative if relative.startswith("route:") else qn(shop, relative)
    html = client.get("/node", params={"qn": wanted}).text
    for piece in pieces:
        assert piece in html, piece


def test_names_resolve_as_the_command_resolves_them(client, shop):
    assert "<h1>User.save</h1>" in client.get("/node", params={"name": "User.save"}).text
    unknown = client.get("/node", params={"name": "regster"})
    assert unknown.status_code == 404 and "no node named" in unknown.text
    assert f'href="/node?name=register"' in unknown.text
    ambiguous = client.get("/node", params={"name": "s"})  # save, store, service.py, ...
    assert ambiguous.status_code == 200 and "Which one?" in ambiguous.text


@pytest.mark.parametrize("path", ["/nope", "/node", "/node?qn=nothing%3A%3Ahere", "/static/../../etc/passwd",
                                  "/static/nothing.css"])
def test_unknown_things_are_404_pages(client, path):
    page = client.get(path)
    assert page.status_code == 404
    assert "Traceback" not in page.text


def test_path_page(client, shop):
    html = client.get("/path", params={"from": "register", "to": "validate"}).text
    steps = html[html.index('<ol class="nodes path">'):html.index("</ol>")]
    assert steps.index(">app/service.py::register</a>") < steps.index(">app/models.py::User.save</a>") \
        < steps.index(">app/models.py::validate</a>")
    assert "<svg" in html
    assert "No path from" in client.get("/path", params={"from": "validate", "to": "register"}).text
    assert client.get("/path", params={"from": "register", "to": "nothing_like_it"}).status_code == 404
    assert '<form class="path-form"' in client.get("/path").text


def test_outside_names_are_escaped(client, shop):
    pages = [client.get("/"), client.get("/search", params={"q": "hostile"}),
             client.get("/node", params={"name": "test_hostile"}),
             client.get("/node", params={"qn": f"route:GET:{HOSTILE_ROUTE}"}),
             client.get("/node", params={"qn": qn(shop, HOSTILE_FILE + "::__file__")}),
             client.get("/node", params={"name": "<script>alert(3)</script>"}),
             client.get("/path", params={"from": "<script>alert(4)</script>", "to": "x"})]
    for page in pages:
        assert page.status_code in (200, 404)
        assert "<script>alert" not in page.text and "<img src=x" not in page.text, page.url
    assert "&lt;img src=x onerror=alert(1)&gt;.py" in pages[1].text
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in pages[0].text
    # Graphviz escapes what it draws; the cluster of the hostile file is text.
    assert "<svg" in pages[2].text


def test_source_outside_the_root_is_never_read(client, shop, tmp_path):
    secret = tmp_path / "secret.py"
    secret.write_text("def leak():\n    return 'TOPSECRET'\n")
    leak = shop / "app" / "leak.py"
    kept = leak.read_text()
    leak.unlink()
    leak.symlink_to(secret)
    try:
        for wanted in (qn(shop, "app/leak.py::leak"), qn(shop, "app/leak.py::__file__")):
            page = client.get("/node", params={"qn": wanted})
            assert page.status_code == 200
            assert "TOPSECRET" not in page.text and "lies outside the repository" in page.text
    finally:
        leak.unlink()
        leak.write_text(kept)
        project.index(str(shop))


@pytest.mark.parametrize("hosts, status", [
    (["127.0.0.1:{port}"], 200),
    (["localhost:{port}"], 200),
    (["LocalHost:{port}"], 200),
    (["evil.example:{port}"], 403),  # a page of another site that rebinds its name to 127.0.0.1
    (["localhost.evil.example:{port}"], 403),
    (["127.0.0.1#.evil.com"], 403),
    (["evil.com@127.0.0.1"], 403),
    (["evil.com@127.0.0.1:{port}"], 403),
    (["127.0.0.1:{port}@evil.com"], 403),
    (["127.0.0.1:{port}#.evil.com"], 403),
    (["127.0.0.1:{port}/x"], 403),
    (["127.0.0.1:abc"], 403),
    (["127.0.0.1:"], 403),
    (["127.0.0.1:+{port}"], 403),
    (["127.0.0.1:0{port}"], 403),
    (["127.0.0.1:{port}:{port}"], 403),
    (["127.0.0.1:{other}"], 403),  # another port: another server
    (["127.0.0.1"], 403),  # port 80
    (["127.0.0.1.:{port}"], 403),
    (["127.1:{port}"], 403),
    (["2130706433:{port}"], 403),
    (["[::1]:{port}"], 403),  # not served on ::1
    ([""], 403),
    ([], 403),  # an HTTP/1.0 request without Host
    (["127.0.0.1:{port}", "evil.example:{port}"], 400),  # two Host headers
])
def test_only_requests_addressed_to_this_server_are_answered(served, hosts, status):
    _, port = served
    other = port % 65535 + 1
    version = "HTTP/1.1" if hosts else "HTTP/1.0"
    lines = [f"GET / {version}"] + [f"Host: {host.format(port=port, other=other)}" for host in hosts]
    request = "\r\n".join([*lines, "Connection: close", "", ""]).encode()
    assert status_of(port, request) == status


@pytest.mark.parametrize("headers", [
    {},  # neither Origin nor Referer
    {"Origin": "http://evil.example"},
    {"Origin": "null"},
    {"Referer": "http://evil.example/page"},
    {"Origin": BASE, "Sec-Fetch-Site": "cross-site"},
])
def test_cross_site_index_requests_are_refused(client, shop, headers):
    db = database_path(str(shop))
    before = os.stat(db).st_mtime_ns
    refused = client.post("/index", headers=headers)
    assert refused.status_code == 403
    assert os.stat(db).st_mtime_ns == before
    assert client.get("/index").status_code == 405  # only a POST indexes


def test_changes_and_reindex(client, shop):
    assert "No source file was added" in client.get("/changes").text
    extra = shop / "app" / "extra.py"
    extra.write_text("def extra():\n    return 1\n")
    undecodable = shop / "app" / "latin.py"
    undecodable.write_bytes(b"def latin():\n    return '\xe9'\n")
    try:
        html = client.get("/changes").text
        assert "<td>added</td><td>app/extra.py</td>" in html and 'action="/index"' in html
        assert "<td>added</td><td>app/latin.py</td>" in html
        done = client.post("/index", headers={"Origin": BASE})
        assert done.status_code == 303 and done.headers["location"] == "/changes"
        after = client.get("/changes").text
        assert "No source file was added" in after and "indexed" in after
        # The run names the file it left out, and why.
        skipped = after.split('id="skipped"')[1].split("</ul>")[0]
        assert "app/latin.py" in skipped and "stream did not contain valid UTF-8" in skipped
        assert client.get("/node", params={"name": "extra"}).status_code == 200
        # The run went into the package's database, never the module's directory.
        assert not os.path.exists(project.module_database_path(shop))
    finally:
        extra.unlink()
        undecodable.unlink()
        project.index(str(shop))


def test_a_repository_without_an_index(tmp_path):
    root = tmp_path / ("bare" + os.urandom(5).hex())
    root.mkdir()
    with TestClient(create_app(str(root)), base_url=BASE) as client:
        for path in ("/", "/search?q=x", "/node?name=x"):
            page = client.get(path)
            assert page.status_code == 503 and 'action="/index"' in page.text
        assert "no index yet" in client.get("/changes").text
    assert not os.path.exists(database_path(str(root)))


def test_an_unreadable_index_is_a_page_not_a_failed_start(shop, monkeypatch):
    from mivora import arch

    def held(db):
        raise arch.StoreUnreadable(f"cannot read the calls of {db}: the database is in use by another process")

    monkeypatch.setattr(arch, "weights_of_files", held)
    with TestClient(create_app(str(shop)), base_url=BASE) as client:  # the start gathers the project page
        page = client.get("/")
        assert page.status_code == 503 and "Cannot read the index" in page.text and "in use" in page.text


def test_security_headers(client):
    headers = client.get("/").headers
    assert "script-src 'self'" in headers["content-security-policy"]
    assert "frame-ancestors 'none'" in headers["content-security-policy"]
    assert headers["x-content-type-options"] == "nosniff"
    assert client.get("/static/explorer.js").status_code == 200
    assert ".source" in client.get("/pygments.css").text


def test_pages_are_answered_while_one_is_slow(client, shop, monkeypatch):
    """A page whose facts take long holds a thread, not the event loop."""
    release = threading.Event()
    entered = threading.Event()
    real = facts.node_facts

    def slow(*args, **kwargs):
        entered.set()
        release.wait(20)
        return real(*args, **kwargs)

    monkeypatch.setattr(facts, "node_facts", slow)
    answers = {}
    waiting = threading.Thread(target=lambda: answers.setdefault("slow", client.get("/node?name=validate")))
    waiting.start()
    try:
        assert entered.wait(20), "the slow page never started"
        for path in ("/", "/search?q=save", "/changes", "/path?from=register&to=store"):
            assert client.get(path).status_code == 200
        assert "slow" not in answers
    finally:
        release.set()
        waiting.join(30)
    assert answers["slow"].status_code == 200


def test_the_server_listens_on_the_loopback_address_only():
    from mivora.web.server import HOST, listening_socket

    with listening_socket(0) as listening:
        assert listening.getsockname()[0] == HOST == "127.0.0.1"


def test_serve_command_reports_a_taken_port(shop):
    import socket

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        done = subprocess.run([MIVORA, "serve", "--repo", str(shop), "--port", str(port)], capture_output=True,
                              timeout=60)
    assert done.returncode == 1
    assert done.stderr.decode() == f"mivora: port {port} on 127.0.0.1 is in use; choose another with --port N\n"


# What slow or idle clients send, each on connections of its own.
SLOW_CLIENTS = {
    "sends nothing": b"",
    "trickles its head": b"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: ",
    "leaves its body unfinished":
        b"GET /static/explorer.css HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 100\r\n\r\nab",
    "stays idle after its answer": b"GET /static/explorer.css HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
}
# Beyond the server's own deadlines: how long a slow client may stay open.
CLOSE_GRACE_S = 20
# Sockets the server may hold beside the connections it keeps: its listening
# socket, the normal request's connection, ones it is closing.
SPARE_SOCKETS = 5


def open_sockets(pid):
    """How many sockets the process holds."""
    found = 0
    for descriptor in os.listdir(f"/proc/{pid}/fd"):
        try:
            found += os.readlink(f"/proc/{pid}/fd/{descriptor}").startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return found


def closed_by_server(sock, deadline):
    """Whether the server closes sock before deadline (what it answered before
    is read and passed over)."""
    while (left := deadline - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            if sock.recv(65536) == b"":
                return True
        except ConnectionResetError:
            return True
        except TimeoutError:
            return False
    return False


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts the server's descriptors in /proc")
def test_slow_and_idle_clients_are_cut_off_and_others_answered(served):
    from mivora.web.connections import KEEP_ALIVE_S, MAX_CONNECTIONS, REQUEST_READ_TIMEOUT_S

    server, port = served
    before = open_sockets(server.pid)
    kinds = [text.replace(b"{port}", str(port).encode()) for text in SLOW_CLIENTS.values()]
    clients = []
    try:
        # Three times as many as the server keeps open, the kinds taking turns.
        for number in range(3 * MAX_CONNECTIONS):
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            sock.sendall(kinds[number % len(kinds)])
            clients.append(sock)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/search?q=save", timeout=30) as answer:
            assert answer.status == 200 and b"app/models.py::User.save" in answer.read()
        # Where each connection used to cost a descriptor until the client left.
        assert open_sockets(server.pid) - before <= MAX_CONNECTIONS + SPARE_SOCKETS
        # Every one is closed by the server: to make room, or at its deadline.
        deadline = time.monotonic() + max(REQUEST_READ_TIMEOUT_S, KEEP_ALIVE_S) + CLOSE_GRACE_S
        still_open = [number for number, sock in enumerate(clients) if not closed_by_server(sock, deadline)]
        assert still_open == []
    finally:
        for sock in clients:
            sock.close()
    assert status_of(port, f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()) == 200


def test_serve_reads_the_cache_directory_it_is_given(tmp_path):
    root = tmp_path / ("kept" + os.urandom(5).hex())
    (root / "app").mkdir(parents=True)
    (root / "app" / "kept.py").write_text("def kept_here():\n    return 1\n")
    chosen = tmp_path / "chosen-cache"
    project.index(str(root), db_path=project.database_path(root, chosen))
    with running_server(root, tmp_path / "stderr", "--cache-dir", str(chosen)) as (_, port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/search?q=kept_here&partial=1", timeout=30) as answer:
            assert b"app/kept.py::kept_here" in answer.read()
    assert not os.path.exists(project.database_path(root))
