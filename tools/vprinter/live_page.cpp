/*
 * Builds the live view's HTML in one string: fixed head, control buttons, the receipts' figures,
 * then a script that keeps the page current. The fixed parts are cut mid-element and mid-call, so
 * they only make a valid page when joined in live_page()'s order. In the browser, each status
 * event goes through the same show() that draws the first state, and a button posts its line to
 * /api/control.
 */
#include "live_page.h"

#include "control.h"

namespace vprinter {

namespace {

// Ends inside the controls div, which live_page() closes after the buttons. The script sets
// data-state and data-link, and these styles turn them into colours and the "not connected" note.
const char *const HEAD = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>vprinter</title>
<style>
body { margin: 0; font-family: sans-serif; background: #ddd; }
header { position: sticky; top: 0; background: #fff; padding: 8px 12px; border-bottom: 1px solid #999; }
#status { font-weight: bold; margin-bottom: 6px; }
#status[data-state="ready"] { color: #060; }
#status[data-state="offline"], #status[data-state="silent"] { color: #a00; }
#status[data-link="lost"]::after { content: " (not connected)"; color: #777; }
#error { color: #a00; min-height: 1.2em; }
main { display: flex; flex-direction: column; align-items: center; gap: 16px; padding: 16px; }
figure { margin: 0; }
figcaption { font-size: small; color: #444; }
img.receipt { display: block; background: #fff; box-shadow: 0 1px 4px #888; image-rendering: pixelated; }
</style>
</head>
<body>
<header>
<div id="status" data-state="">connecting</div>
<div id="controls">
)PAGE";

// The count of receipt images already in the page is where show() goes on: with 2 shown and a
// status of 5, it prepends 3, 4 and 5, leaving 5 on top. Events missed while disconnected are thus
// made up by the next one.
const char *const SCRIPT = R"PAGE(</main>
<script>
"use strict";
const statusBox = document.getElementById("status");
const errorBox = document.getElementById("error");
const list = document.getElementById("receipts");
let shown = list.querySelectorAll("img.receipt").length;

function figure(n) {
  const number = String(n).padStart(3, "0");
  const f = document.createElement("figure");
  f.id = "receipt-" + n;
  const img = document.createElement("img");
  img.className = "receipt";
  img.src = "/receipts/" + number + ".png";
  img.alt = "receipt " + n;
  const caption = document.createElement("figcaption");
  const link = document.createElement("a");
  link.href = "/receipts/" + number + ".txt";
  link.textContent = "text";
  caption.append("receipt " + n + " \u00b7 ", link);
  f.append(img, caption);
  return f;
}

function show(s) {
  statusBox.dataset.state = s.state;
  statusBox.dataset.paper = s.paper;
  statusBox.dataset.cover = s.cover;
  statusBox.textContent = [s.state, "paper " + s.paper, "cover " + s.cover,
    "offline " + (s.offline ? "on" : "off"), "silent " + (s.silent ? "on" : "off"),
    s.receipts + (s.receipts === 1 ? " receipt" : " receipts")].join(" \u00b7 ");
  while (shown < s.receipts) list.prepend(figure(++shown));
}

for (const button of document.querySelectorAll("#controls button")) {
  button.addEventListener("click", async () => {
    try {
      const r = await fetch("/api/control", {method: "POST", body: button.dataset.line});
      errorBox.textContent = r.status === 204 ? "" : await r.text();
    } catch (e) {
      errorBox.textContent = "the printer does not answer";
    }
  });
}

const events = new EventSource("/api/events");
events.addEventListener("status", e => { statusBox.dataset.link = "up"; show(JSON.parse(e.data)); });
events.onerror = () => { statusBox.dataset.link = "lost"; };
show()PAGE";

}  // namespace

// The script's figure() builds the same markup for later receipts, so change both together. For n
// = 7, number is "007": the id is receipt-7 but the URLs need the padded form, as the server
// answers 404 to /receipts/7.png.
std::string receipt_figure(const std::string &number, int n) {
    std::string k = std::to_string(n);
    return "<figure id=\"receipt-" + k + "\"><img class=\"receipt\" src=\"/receipts/" + number +
           ".png\" alt=\"receipt " + k + "\"><figcaption>receipt " + k + " \u00b7 <a href=\"/receipts/" + number +
           ".txt\">text</a></figcaption></figure>\n";
}

std::string live_page(const std::string &status_json, const std::string &receipts_html) {
    std::string page = HEAD;
    // The line goes unescaped into both attribute and label, so it must hold no quotes or markup.
    for (const char *line : CONTROL_LINES)
        page += std::string("<button type=\"button\" data-line=\"") + line + "\">" + line + "</button>\n";
    page += "</div>\n<div id=\"error\" role=\"alert\"></div>\n</header>\n<main id=\"receipts\">\n";
    page += receipts_html;
    page += SCRIPT;
    // Completes the show( call that ends SCRIPT, with the JSON read as an object literal.
    page += status_json + ");\n</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace vprinter
