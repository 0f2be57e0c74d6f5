"""Takes the README's picture of `mivora serve`: a node page of this
checkout's own index, in headless Chromium.

    .venv/bin/python scripts/screenshot.py [NAME] [OUTPUT]

Copies the checkout (its tracked files) to a scratch directory named mivora,
indexes it, starts `mivora serve` on a free port, opens the node page of
NAME (default Where.resolve) and writes the screenshot to OUTPUT (default
docs/serve-node.png). Needs Debian's chromium and chromium-driver, and
selenium (scripts/setup.sh installs them).
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import readme_examples as examples  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
WIDTH, HEIGHT = 1400, 1100


def main(argv: list[str]) -> int:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait

    name = argv[0] if argv else "Where.resolve"
    output = Path(argv[1]) if len(argv) > 1 else ROOT / "docs" / "serve-node.png"
    mivora = os.path.join(os.path.dirname(sys.executable), "mivora")
    with examples.own_database(), tempfile.TemporaryDirectory(prefix="mivora-screenshot-") as scratch:
        copy = Path(scratch) / examples.PROJECT
        examples.copy_checkout(ROOT, copy)
        subprocess.run([mivora, "index", str(copy)], check=True, stdout=subprocess.DEVNULL)
        server = subprocess.Popen([mivora, "serve", "--repo", str(copy), "--port", "0"], stdout=subprocess.PIPE,
                                  text=True)
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                         f"--window-size={WIDTH},{HEIGHT}", "--hide-scrollbars"):
            options.add_argument(argument)
        browser = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
        try:
            assert server.stdout is not None
            address = server.stdout.readline().split(" at ")[1].split()[0]
            browser.get(address + "node?" + urllib.parse.urlencode({"name": name}))
            WebDriverWait(browser, 20).until(EC.presence_of_element_located((By.CSS_SELECTOR, "svg.graph")))
            output.write_bytes(browser.get_screenshot_as_png())
        finally:
            browser.quit()
            server.terminate()
            server.wait(30)
    print(f"wrote {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
