#!/usr/bin/env python3
"""The HTML page of morvalik-batch, as a browser lays it out.

    batch_page_test.py MORVALIK_BATCH SOURCE_DIR

morvalik-batch --flavour=html converts a generated document full of one-letter
prepositions and conjunctions (k s v z o u a i), its lines joined by soft line
ends, whose name holds the characters that HTML escapes. Headless Chromium lays
the page out in a narrow window, and a script in a copy of the page reads the
lines back from the layout: no line may end in a one-letter word, and the
page's title is the document's name. The same check on the page without ties
(the wrapper and the fragment alone) must find such lines, so that the document
does test the ties. Where Chromium is missing the test is skipped (exit status
77), unless CI is "true", where that is a failure.
"""
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
DOCUMENT_NAME = "zpráva & <výbor>"
ONE_LETTER_WORDS = set("ksvzouaiKSVZOUAI")
WORDS = ("Prijdu k vam v utery a s nim i o tom u nas z rana povidat, A pak V lese "
         "Z domu O vsem I tak U reky S pozdravem K tomu").split()
WINDOW = "--window-size=300,4000"
PARAGRAPHS = 6

# Reads the lines of the body from the layout: each character's box, grouped
# by the top of its line, into <pre id="lines">.
LINE_SCRIPT = """<script>
(() => {
  const lines = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.data.length; ++i) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const box = range.getClientRects()[0];
      if (!box) continue;
      const top = Math.round(box.top);
      lines.set(top, (lines.get(top) || "") + node.data[i]);
    }
  }
  const out = document.createElement("pre");
  out.id = "lines";
  out.textContent = [...lines.keys()].sort((a, b) => a - b)
      .map(top => lines.get(top).replace(/\\n/g, " ")).join("\\n");
  document.body.appendChild(out);
})();
</script>
"""


def document_bytes():
    """Lines of ten words or so, joined by soft line ends (0x8D LF)."""
    text = b"@CT 0\r\n"
    for paragraph in range(PARAGRAPHS):
        words = [WORDS[(paragraph * 7 + k) % len(WORDS)] for k in range(40)]
        for start in range(0, len(words), 10):
            text += " ".join(words[start:start + 10]).encode("ascii") + b" \x8d\n"
        text += b"\r\n"
    return text


def laid_out_lines(browser, page, profile):
    """The lines of the page as Chromium sets them in the narrow window, and
    the page's title."""
    with open(page, encoding="utf-8") as original:
        text = original.read()
    probe = page + ".probe.html"
    with open(probe, "w", encoding="utf-8") as copy:
        copy.write(text + LINE_SCRIPT)
    command = [browser, "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}", WINDOW, "--dump-dom", "file://" + probe]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, timeout=120)
    dom = result.stdout.decode("utf-8", "replace")
    lines = re.search(r'<pre id="lines">(.*?)</pre>', dom, re.S)
    title = re.search(r"<title>(.*?)</title>", dom, re.S)
    return ([html.unescape(line) for line in lines.group(1).split("\n")] if lines else [],
            html.unescape(title.group(1)) if title else None)


def lines_ending_in_one_letter(lines):
    ending = []
    for line in lines:
        words = line.rstrip(" ").split(" ")
        if words and words[-1] in ONE_LETTER_WORDS:
            ending.append(line)
    return ending


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    batch, source_dir = (os.path.abspath(path) for path in sys.argv[1:])
    browser = next((name for name in ("chromium", "chromium-browser") if shutil.which(name)), None)
    if browser is None:
        message = "Chromium is not installed: chromium"
        print(("FAIL " if os.environ.get("CI") == "true" else "SKIPPED ") + message)
        return 1 if os.environ.get("CI") == "true" else SKIPPED
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        archive = os.path.join(scratch, "archive")
        os.mkdir(archive)
        document = os.path.join(archive, DOCUMENT_NAME + ".602")
        with open(document, "wb") as written:
            written.write(document_bytes())
        result = subprocess.run([batch, "-q", "--flavour=html", archive], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if result.returncode != 0:
            print("FAIL morvalik-batch:", result.stdout.decode("utf-8", "replace"))
            return 1
        page = os.path.join(archive, DOCUMENT_NAME + ".html")
        lines, title = laid_out_lines(browser, page, os.path.join(scratch, "profile"))
        # Six paragraphs of some 250 characters each.
        if len(lines) < 3 * PARAGRAPHS:
            failures.append(f"only {len(lines)} lines laid out: the window is not narrow")
        for line in lines_ending_in_one_letter(lines)[:5]:
            failures.append(f"a line ends in a one-letter word: {line!r}")
        if title != DOCUMENT_NAME:
            failures.append(f"the page's title is {title!r}, not {DOCUMENT_NAME!r}")
        # The same document without ties: the check finds lines to mend.
        fragment = os.path.join(scratch, "fragment.html")
        tables = os.path.join(os.path.dirname(batch), "tables", "kamenicky-html.tab")
        subprocess.run([os.path.join(os.path.dirname(batch), "morvalik"), document, fragment,
                        tables], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        untied = os.path.join(scratch, "untied.html")
        with open(os.path.join(source_dir, "html", "page.html"), encoding="utf-8") as wrapper, \
                open(fragment, encoding="utf-8") as converted, \
                open(untied, "w", encoding="utf-8") as out:
            out.write(wrapper.read() + converted.read())
        untied_lines, _ = laid_out_lines(browser, untied, os.path.join(scratch, "profile"))
        if not lines_ending_in_one_letter(untied_lines):
            failures.append("without ties no line ends in a one-letter word: the test shows nothing")
        print(f"{len(lines)} lines laid out, "
              f"{len(lines_ending_in_one_letter(untied_lines))} of them would end in one letter")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
