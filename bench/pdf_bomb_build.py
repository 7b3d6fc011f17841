#!/usr/bin/env python3
"""Builds a pack of one folder holding a decompression-bomb PDF beside ordinary PDFs, through
vellumark_invoke, and prints the build's wall time and its peak memory.

Usage: pdf_bomb_build.py BUILD_DIR [ORDINARY_COUNT] [--every-kind]

With --every-kind the folder also holds a bomb DOCX, XLSX and EPUB (one part of each inflates to
200 MiB, in a few hundred kilobytes) and ORDINARY_COUNT ordinary files of each of those kinds and
of text and HTML.

Peak memory is given two ways: the largest resident set of any one process (what `time -v`
shows), and the peak of the proportional set sizes summed over the invoking process and every
process it started, sampled every 50 ms, which counts pages shared after a fork once.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

# Every folder the application uses derives from the HOME each run sets up, never from the
# desktop session that runs the benchmark.
for _name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
    os.environ.pop(_name, None)

BASE = 65521


def adler32_combine(a1, a2, len2):
    rem = len2 % BASE
    sum1 = a1 & 0xFFFF
    sum2 = (rem * sum1) % BASE
    sum1 += (a2 & 0xFFFF) + BASE - 1
    sum2 += (a1 >> 16) + (a2 >> 16) + BASE - rem
    if sum1 >= BASE:
        sum1 -= BASE
    if sum1 >= BASE:
        sum1 -= BASE
    if sum2 >= 2 * BASE:
        sum2 -= 2 * BASE
    if sum2 >= BASE:
        sum2 -= BASE
    return sum1 | (sum2 << 16)


def deflate_repeated(fill, mebibytes):
    """A zlib stream of `mebibytes` MiB of `fill`: one compressed MiB, repeated."""
    chunk = fill * (1 << 20)
    c = zlib.compressobj(9)
    first = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    piece = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    one = zlib.adler32(chunk)
    total = one
    for _ in range(mebibytes - 1):
        total = adler32_combine(total, one, len(chunk))
    return first + piece * (mebibytes - 1) + b"\x03\x00" + total.to_bytes(4, "big")


def pdf(pages_content, filters=b""):
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    kids = []
    for content in pages_content:
        objs.append(b"<< /Length %d%s >>\nstream\n" % (len(content), filters) + content +
                    b"\nendstream")
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                    b"/Resources << /Font << /F1 3 0 R >> >> >>" % len(objs))
        kids.append(b"%d 0 R" % len(objs))
    objs[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(kids), len(kids))
    out = b"%PDF-1.4\n"
    offsets = []
    for i, o in enumerate(objs):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, o)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return out


WORDS = ("report budget quarter review summary project client market figure table results "
         "meeting design policy account revenue growth customer supply service quality").split()


def ordinary(n):
    pages = []
    for p in range(1 + n % 5):
        lines = []
        for i in range(30):
            words = " ".join(WORDS[(n * 7 + p * 3 + i + k) % len(WORDS)] for k in range(10))
            lines.append(b"BT /F1 10 Tf 72 %d Td (%s) Tj ET" % (740 - 20 * i, words.encode()))
        pages.append(b"\n".join(lines))
    return pdf(pages)


def write_corpus(folder, count):
    os.makedirs(folder, exist_ok=True)
    # 4 GiB of spaces behind two Flate filters, in a file of a few kilobytes.
    bomb = zlib.compress(deflate_repeated(b" ", 4096), 9)
    with open(os.path.join(folder, "bomb.pdf"), "wb") as f:
        f.write(pdf([bomb], b" /Filter [/FlateDecode /FlateDecode]"))
    for n in range(count):
        with open(os.path.join(folder, "doc-%04d.pdf" % n), "wb") as f:
            f.write(ordinary(n))


def zip_with(path, parts, big=None):
    """A ZIP of `parts` (name, text); `big` (name, head, unit, mebibytes, tail) is written
    through the deflater piece by piece, so that it never exists whole."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts:
            z.writestr(name, text)
        if big:
            name, head, unit, mebibytes, tail = big
            chunk = (unit * ((1 << 20) // len(unit) + 1))[: 1 << 20]
            with z.open(name, "w", force_zip64=True) as f:
                f.write(head)
                for _ in range(mebibytes):
                    f.write(chunk)
                f.write(tail)


W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
S = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
P = "http://schemas.openxmlformats.org/package/2006/relationships"
WORKBOOK = [
    ("_rels/.rels", '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
     'Target="xl/workbook.xml"/></Relationships>' % (P, R)),
    ("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="S" sheetId="1" '
     'r:id="rId1"/></sheets></workbook>' % (S, R)),
    ("xl/_rels/workbook.xml.rels", '<Relationships xmlns="%s"><Relationship Id="rId1" '
     'Type="%s/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" '
     'Type="%s/sharedStrings" Target="sharedStrings.xml"/></Relationships>' % (P, R, R)),
]
CONTAINER = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:'
             'opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" '
             'media-type="application/oebps-package+xml"/></rootfiles></container>')
OPF = ('<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" '
       'version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>%s'
       '</dc:title></metadata><manifest><item id="c" href="ch.xhtml" '
       'media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c"/></spine>'
       '</package>')
XHTML = '<html xmlns="http://www.w3.org/1999/xhtml"><body>'


def words(n, count):
    return " ".join(WORDS[(n * 7 + k) % len(WORDS)] for k in range(count))


def write_every_kind(folder, count):
    wdoc = '<w:document xmlns:w="%s"><w:body>' % W
    zip_with(os.path.join(folder, "bomb.docx"), [("[Content_Types].xml", "<Types/>")],
             ("word/document.xml", wdoc.encode(), b"<w:p/>  ", 200, b"</w:body></w:document>"))
    zip_with(os.path.join(folder, "bomb.xlsx"),
             WORKBOOK + [("xl/worksheets/sheet1.xml",
                          '<worksheet xmlns="%s"><sheetData/></worksheet>' % S)],
             ("xl/sharedStrings.xml", ('<sst xmlns="%s">' % S).encode(), b"<si><t></t></si>", 200,
              b"</sst>"))
    zip_with(os.path.join(folder, "bomb.epub"),
             [("mimetype", "application/epub+zip"), ("META-INF/container.xml", CONTAINER),
              ("OEBPS/content.opf", OPF % "Bomb")],
             ("OEBPS/ch.xhtml", XHTML.encode(), b"<p>a</p>", 200, b"</body></html>"))
    for n in range(count):
        paragraphs = "".join("<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % words(n + i, 12)
                             for i in range(40))
        zip_with(os.path.join(folder, "doc-%04d.docx" % n),
                 [("[Content_Types].xml", "<Types/>"),
                  ("word/document.xml", wdoc + paragraphs + "</w:body></w:document>")])
        rows = "".join('<row r="%d"><c r="A%d" t="inlineStr"><is><t>%s</t></is></c><c r="B%d">'
                       '<v>%d</v></c></row>' % (i, i, words(n + i, 3), i, n * i)
                       for i in range(1, 41))
        zip_with(os.path.join(folder, "sheet-%04d.xlsx" % n),
                 WORKBOOK + [("xl/sharedStrings.xml", '<sst xmlns="%s"/>' % S),
                             ("xl/worksheets/sheet1.xml", '<worksheet xmlns="%s"><sheetData>%s'
                              '</sheetData></worksheet>' % (S, rows))])
        chapter = "".join("<p>%s</p>" % words(n + i, 12) for i in range(40))
        zip_with(os.path.join(folder, "book-%04d.epub" % n),
                 [("mimetype", "application/epub+zip"), ("META-INF/container.xml", CONTAINER),
                  ("OEBPS/content.opf", OPF % ("Book %d" % n)),
                  ("OEBPS/ch.xhtml", XHTML + chapter + "</body></html>")])
        with open(os.path.join(folder, "page-%04d.html" % n), "w") as f:
            f.write("<html><body>%s</body></html>" % chapter)
        with open(os.path.join(folder, "note-%04d.txt" % n), "w") as f:
            f.write("\n\n".join(words(n + i, 12) for i in range(40)))


def tree(pid):
    out = [pid]
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                for child in f.read().split():
                    out.extend(tree(int(child)))
    except OSError:
        pass
    return out


def pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    every_kind = "--every-kind" in sys.argv[3:]
    invoke = os.path.join(build, "tests", "vellumark_invoke")
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, "Docs")
        write_corpus(folder, count)
        if every_kind:
            write_every_kind(folder, count)
        env = dict(os.environ, HOME=home)
        proc = subprocess.Popen([invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                text=True)
        peak = [0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], sum(pss_kb(p) for p in tree(proc.pid)))
                time.sleep(0.05)

        def request(cmd, args):
            proc.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()
            events = []
            for line in proc.stdout:
                msg = json.loads(line)
                if "ok" in msg:
                    if not msg["ok"]:
                        sys.exit("%s failed: %s" % (cmd, msg["error"]))
                    return msg["value"], events
                events.append(msg)
            sys.exit("%s: no reply" % cmd)

        project, _ = request("create_project", {})
        pid = project["project_id"]
        request("update_project", {"projectId": pid, "updates": {"selected_paths": [folder]}})
        sampler = threading.Thread(target=sample)
        sampler.start()
        start = time.monotonic()
        _, events = request("vellumark_project", {"projectId": pid})
        elapsed = time.monotonic() - start
        done.set()
        sampler.join()
        proc.stdin.close()
        proc.wait()
        largest = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        failed = [e["payload"] for e in events if e.get("event") == "sv://progress-unsupported"]
        if every_kind:
            print("files: 4 bombs (PDF, DOCX, XLSX, EPUB) + %d ordinary files of each of PDF, "
                  "DOCX, XLSX, EPUB, HTML and text" % count)
        else:
            print("files: 1 bomb + %d ordinary PDFs" % count)
        print("build time: %.1f s" % elapsed)
        print("peak memory, largest single process: %.0f MB" % (largest / 1024))
        print("peak memory, all processes (PSS sum): %.0f MB" % (peak[0] / 1024))
        for f in failed:
            print("not converted: %s: %s" % (f.get("file_name"), f.get("reason")))
        for root, _, files in os.walk(home):
            if os.path.basename(root) != "individual":
                continue
            for name in sorted(files):
                if not name.startswith("bomb"):
                    continue
                with open(os.path.join(root, name)) as f:
                    lines = f.read().splitlines()
                source = [l[len("- Original filename: "):] for l in lines
                          if l.startswith("- Original filename: ")]
                reason = [l for l in lines if l.startswith("- Reason:")]
                print("%s: %s" % (source[0] if source else name,
                                  reason[0] if reason else "converted"))


if __name__ == "__main__":
    main()
