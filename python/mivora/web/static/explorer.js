// The explorer's little JavaScript: search as you type. Every page works without it.
"use strict";

(function () {
  const DELAY_MS = 120;

  function debounce(fn) {
    let timer = null;
    return function () {
      clearTimeout(timer);
      timer = setTimeout(fn, DELAY_MS);
    };
  }

  // Fetches the result list (HTML the server escaped) for the given query
  // parameters; answers that arrive after a newer request are dropped.
  let latest = 0;
  async function results(params) {
    const ticket = ++latest;
    params.set("partial", "1");
    const response = await fetch("/search?" + params.toString(), { headers: { Accept: "text/html" } });
    const text = await response.text();
    return ticket === latest ? text : null;
  }

  // The search box of the bar: a list under it as you type.
  const box = document.getElementById("q");
  const live = document.getElementById("live");
  const form = document.getElementById("search-form");
  if (box && live && !form) {
    const update = debounce(async function () {
      const query = box.value.trim();
      if (!query) {
        live.hidden = true;
        live.innerHTML = "";
        return;
      }
      const html = await results(new URLSearchParams({ q: query }));
      if (html === null) return;
      live.innerHTML = html;
      live.hidden = false;
    });
    box.addEventListener("input", update);
    box.addEventListener("keydown", function (event) {
      if (event.key === "Escape") {
        live.hidden = true;
      } else if (event.key === "ArrowDown") {
        const first = live.querySelector("a");
        if (first && !live.hidden) {
          event.preventDefault();
          first.focus();
        }
      }
    });
    live.addEventListener("keydown", function (event) {
      const links = Array.from(live.querySelectorAll("a"));
      const at = links.indexOf(document.activeElement);
      if (event.key === "ArrowDown" && at < links.length - 1) {
        event.preventDefault();
        links[at + 1].focus();
      } else if (event.key === "ArrowUp") {
        event.preventDefault();
        (at > 0 ? links[at - 1] : box).focus();
      } else if (event.key === "Escape") {
        live.hidden = true;
        box.focus();
      }
    });
    document.addEventListener("click", function (event) {
      if (!live.contains(event.target) && event.target !== box) live.hidden = true;
    });
  }

  // The search page: its result list follows the form as you type.
  const shown = document.getElementById("results");
  if (form && shown) {
    const refresh = debounce(async function () {
      const params = new URLSearchParams(new FormData(form));
      for (const [key, value] of Array.from(params.entries())) if (!value) params.delete(key);
      history.replaceState(null, "", "/search?" + params.toString());
      const html = await results(params);
      if (html !== null) shown.innerHTML = html;
    });
    form.addEventListener("input", refresh);
    form.addEventListener("change", refresh);
    if (box) {
      box.addEventListener("input", function () {
        form.elements.q.value = box.value;
        refresh();
      });
    }
  }

  // "/" focuses the search box, as in many code browsers.
  document.addEventListener("keydown", function (event) {
    const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement;
    if (event.key === "/" && !typing && box) {
      event.preventDefault();
      box.focus();
    }
  });
})();
