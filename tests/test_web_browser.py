"""The web explorer in a real browser: headless Chromium, driven by Selenium,
against `mivora serve` running as a user starts it. Finds a function by
typing, reads it, walks a caller and a node of the picture by clicking."""

import io
import os
import shutil
import subprocess
import urllib.parse

import pytest

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from mivora import project  # noqa: E402
from support import MIVORA, SHOP, write_repo  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(not (CHROMIUM and CHROMEDRIVER),
                                reason="needs Debian's chromium and chromium-driver (scripts/setup.sh installs them)")
WAIT_S = 20

def start_browser():
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1400,1000"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The shop repository, indexed and served by `mivora serve` on a free port."""
    root = tmp_path_factory.mktemp("browser") / ("shop" + os.urandom(5).hex())
    write_repo(root, SHOP)
    project.index(str(root))
    server = subprocess.Popen([MIVORA, "serve", "--repo", str(root), "--port", "0"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        assert line.startswith(f"serving {root} at http://127.0.0.1:"), line + server.stderr.read()
        yield root, line.split(" at ")[1].split()[0].rstrip("/")
    finally:
        server.terminate()
        server.wait(30)
        db = project.database_path(root)
        for path in (db, project.repository_record(db)):
            os.unlink(path)


@pytest.fixture(scope="module")
def browser():
    driver = start_browser()
    yield driver
    driver.quit()


def current_node(browser):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(browser.current_url).query)["qn"][0]


def wait_for_heading(browser, text):
    WebDriverWait(browser, WAIT_S).until(EC.text_to_be_present_in_element((By.TAG_NAME, "h1"), text))


def test_find_read_and_walk_by_clicking(served, browser):
    root, address = served
    browser.get(address + "/")
    assert root.name in browser.find_element(By.TAG_NAME, "h1").text

    # Type into the search box; the results appear under it; click one.
    browser.find_element(By.ID, "q").send_keys("regis")
    result = WebDriverWait(browser, WAIT_S).until(
        EC.element_to_be_clickable((By.CSS_SELECTOR, "#live a.node")))
    assert result.text == "app/service.py::register"
    result.click()
    wait_for_heading(browser, "register")
    assert current_node(browser) == f"{root.name}::app/service.py::register"
    assert "return user.save()" in browser.find_element(By.CSS_SELECTOR, ".source").text

    # A caller, one click away.
    browser.find_element(By.CSS_SELECTOR, "#callers a.node").click()
    wait_for_heading(browser, "main")
    assert current_node(browser) == f"{root.name}::main.py::main"

    # A callee of User.save, clicked in the picture.
    browser.get(address + "/node?name=User.save")
    wait_for_heading(browser, "User.save")
    target = f"{root.name}::app/models.py::validate"
    box = browser.find_element(By.XPATH, "//*[local-name()='svg']//*[local-name()='a'][contains(@*[local-name()='href'], "
                                         f"'{urllib.parse.quote(target, safe='')}')]")
    box.find_element(By.XPATH, ".//*[local-name()='text']").click()
    wait_for_heading(browser, "validate")
    assert current_node(browser) == target


def test_node_page_screenshot_is_not_blank(served, browser):
    from PIL import Image

    root, address = served
    browser.get(address + "/node?name=User.save")
    wait_for_heading(browser, "User.save")
    picture = Image.open(io.BytesIO(browser.get_screenshot_as_png())).convert("RGB")
    colours = picture.getcolors(maxcolors=1 << 20)
    assert picture.size[0] >= 1000
    # Text, badges, highlighted code and the bar make hundreds of colours; a blank page has one.
    assert colours is None or len(colours) > 50
    dark = sum(count for count, (r, g, b) in colours or [] if r + g + b < 200)
    assert dark > 1000  # the bar and the text
