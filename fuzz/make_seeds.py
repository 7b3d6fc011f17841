#!/usr/bin/env python3
"""Writes the seed inputs of every harness: make_seeds.py OUT_DIR gives OUT_DIR/<harness>/.

Small valid examples of each format, made here (containers from the sample parts under
fuzz/parts/, PDFs with their cross-reference tables computed), plus the repository's own test
fixtures where they fit. The fuzzers start from these and keep what they find elsewhere.
"""
import io
import os
import pathlib
import sys
import zipfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
FIXTURES = ROOT / "tests" / "fixtures"

# The text harness picks its extension with the first byte, in this order.
TEXT_EXTENSIONS = [".txt", ".csv", ".tsv", ".md", ".json", ".log", ".liquid", ".ts"]


def text_seeds():
    def pick(ext, body):
        return bytes([TEXT_EXTENSIONS.index(ext)]) + body

    return [
        pick(".txt", b"Hello world\nSecond line\n"),
        pick(".txt", b"caf\xe9 latin-1 text\n"),
        pick(".txt", b"\xff\xfeh\x00i\x00\n\x00"),
        pick(".txt", b"a" * 32 + b"\xc3\xa9" + b"b" * 31),
        pick(".csv", b'name,value,"quoted ""x"""\n1,2,3\n"multi\nline",,\n'),
        pick(".csv", b"a;b;c\r\n1;2;3\r\n"),
        pick(".tsv", b"a\tb\tc\n1\t2\n\t\t\n"),
        pick(".md", b"---\ntitle: x\n---\n# Title\n\n- item\n\n```\ncode\n```\n"),
        pick(".json", b'{"a": [1, 2, {"b": null}], "c": "\\u00e9"}\n'),
        pick(".log", b"2024-01-01 INFO start\n```\n"),
        pick(".liquid", b"{% if x %}{{ y }}{% endif %}\n"),
        pick(".ts", b"const x: number = 1; // ``` fence\n"),
    ]


def html_seeds():
    return [
        b"<!doctype html><html><head><title>T</title><meta charset='windows-1252'></head>"
        b"<body><h1>Head</h1><p>Para <b>bold</b> <a href='http://x/'>link</a> &amp; \x93q\x94</p>"
        b"<ul><li>one<ul><li>two</li></ul></li></ul><ol start='3'><li>three</li></ol></body></html>",
        b"<table><thead><tr><th>a</th><th>b</th></tr></thead><tr><td>1</td><td><table><tr><td>in"
        b"</td></tr></table></td></tr></table>",
        b"<article><pre><code class='language-py'>x = 1</code></pre><blockquote>q</blockquote>"
        b"<img src='a.png' alt='pic'><script>var a=1</script><style>p{}</style></article>",
        b"<div>" * 40 + b"deep" + b"</div>" * 40,
        b"<html><body><main><h2>Only main</h2><p>text</p></main><nav>nav</nav></body></html>",
    ]


def xml_seeds():
    return [
        b'<?xml version="1.0"?><rss version="2.0"><channel><title>Feed</title><item><title>One'
        b"</title><link>http://x/1</link><description><![CDATA[<p>html</p>]]></description>"
        b"<pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate></item></channel></rss>",
        b'<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom"><title>A'
        b"</title><entry><title>E</title><updated>2024-01-01T00:00:00Z</updated><content type="
        b'"html">&lt;b&gt;x&lt;/b&gt;</content></entry></feed>',
        b'<?xml version="1.0"?><urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9"><url>'
        b"<loc>http://x/</loc><lastmod>2024-01-01</lastmod></url></urlset>",
        b'<?xml version="1.0" encoding="ISO-8859-1"?><a:root xmlns:a="urn:a" k="v"><a:b>t\xe9xt'
        b"</a:b><!-- c --><c/><?pi x?></a:root>",
        b"<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;&amp;&#233;</r>",
    ]


def pdf(objects):
    """A PDF of the given object bodies (numbered from 1, the first the catalog)."""
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(out.tell())
        out.write(b"%d 0 obj\n" % number + body + b"\nendobj\n")
    xref = out.tell()
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    for offset in offsets:
        out.write(b"%010d 00000 n \n" % offset)
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref))
    return out.getvalue()


def stream(content, flate=False):
    if flate:
        data = zlib.compress(content)
        return b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream"
    return b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"


def pdf_seeds():
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    page = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
            b"/Resources << /Font << /F1 5 0 R >> >> >>")
    text = (b"BT /F1 24 Tf 72 700 Td (Heading) Tj ET\n"
            b"BT /F1 11 Tf 72 660 Td (Body text, line one.) Tj 0 -14 Td (Line \\(two\\)) Tj ET\n"
            b"BT /F1 11 Tf 330 660 Td [(Right) -250 (column)] TJ ET\n")
    one = pdf([b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page, stream(text), font])
    flate = pdf([b"<< /Type /Catalog /Pages 2 0 R /Info 6 0 R >>",
                 b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page, stream(text, flate=True), font,
                 b"<< /Title (A title) /Author (Someone) >>"])
    two_pages = pdf([b"<< /Type /Catalog /Pages 2 0 R >>",
                     b"<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>", page, stream(text), font,
                     b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R "
                     b"/Resources << /Font << /F1 5 0 R >> >> >>",
                     stream(b"BT /F1 11 Tf 72 700 Td (Page two) Tj ET")])
    return [one, flate, two_pages]


def sample_parts(fmt):
    root = HERE / "parts" / fmt
    parts = {}
    for path in sorted(root.rglob("*")):
        if path.is_file():
            parts[path.relative_to(root).as_posix()] = path.read_bytes()
    return parts


def zip_of(parts, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        names = sorted(parts, key=lambda n: (n != "mimetype", n))
        for name in names:
            archive.writestr(name, parts[name],
                             zipfile.ZIP_STORED if name == "mimetype" else method)
    return out.getvalue()


# The parts each container harness replaces, in its order (see fuzz/harnesses/).
CONTAINER_PARTS = {
    "docx": ["word/document.xml", "word/styles.xml", "word/comments.xml"],
    "xlsx": ["xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/workbook.xml"],
    "epub": ["OEBPS/ch1.xhtml", "OEBPS/content.opf", "META-INF/container.xml", "OEBPS/nav.xhtml"],
}


def container_seeds(fmt):
    parts = sample_parts(fmt)
    replaced = CONTAINER_PARTS[fmt]
    seeds = [b"\x01" + zip_of(parts), b"\x01" + zip_of(parts, zipfile.ZIP_STORED)]
    seeds.append(b"\x00" + b"\x00".join(parts[name] for name in replaced))
    seeds.append(b"\x00" + parts[replaced[0]])
    return seeds


def zip_seeds():
    parts = sample_parts("docx")
    return [zip_of(parts), zip_of(parts, zipfile.ZIP_STORED), zip_of(parts, zipfile.ZIP_BZIP2),
            zip_of({"a/../b.txt": b"x", "dir/": b""}), zip_of({})]


def fixture_files(pattern):
    return [p.read_bytes() for p in sorted(FIXTURES.rglob(pattern)) if p.stat().st_size < 64 * 1024]


def mail_thread_seeds():
    return fixture_files("*_thread.json") + [
        b'{"messages": [{"id": "1", "internalDate": "1700000000000", "payload": {"headers": '
        b'[{"name": "Subject", "value": "Hi"}, {"name": "From", "value": "A <a@x>"}]}, '
        b'"body": "<p>Hello</p>", "attachments": [{"filename": "a.pdf"}]}]}',
        b'{"messages": []}',
    ]


def mail_html_seeds():
    return [
        b"<html><head><style>p{color:red}</style></head><body><div>Hi,<br>text</div>"
        b"<blockquote>quoted<blockquote>deeper</blockquote></blockquote><table role='presentation'>"
        b"<tr><td>cell</td></tr></table><!--[if mso]>x<![endif]--></body></html>",
        b"Plain reply\n\nOn Mon, A wrote:\n> quoted\n> > deeper\n",
        b"<p>&nbsp;&lt;tag&gt; &#x1F600; <a href='mailto:a@x'>mail</a></p>",
    ]


def json_seeds():
    return fixture_files("*.json") + [
        b'{"a": 1, "b": [true, false, null], "c": {"d": "\\ud83d\\ude00"}}',
        b"[1.5e300, -0, 12345678901234567890]",
        b'{"dup": 1, "dup": 2}',
        b"[" * 50 + b"]" * 50,
    ]


def front_matter_seeds():
    return fixture_files("front_matter_*.txt") + fixture_files("document_part*.md") + [
        b"---\ntitle: 'It''s'\nlist:\n- a\n- b: |\n    block\n---\n\nbody\n",
    ]


def selected_item_seeds():
    return [b"/home/u/file.txt", b"file:///home/u/x%20y.pdf", b"email-thread://google/acc/th1",
            b"gmail-thread://acc/th/1", b"email-thread://microsoft/acc/conv",
            b"email-attachment://google/acc/msg/att", b"cloud://google/acc/item",
            b"web://source-1", b"calibre://fp/12", b"epub://fp/3", b"gdrive://acc/id"]


def cloud_uri_seeds():
    return [b"cloud://google/acc/item", b"cloud://microsoft/acc/onenote/0-abc%21",
            b"gdrive://acc/file/id", b"cloud://", b"cloud://google//"]


SEEDS = {
    "text": text_seeds,
    "html": html_seeds,
    "xml": xml_seeds,
    "pdf": pdf_seeds,
    "docx": lambda: container_seeds("docx"),
    "xlsx": lambda: container_seeds("xlsx"),
    "epub": lambda: container_seeds("epub"),
    "zip": zip_seeds,
    "mail_thread": mail_thread_seeds,
    "mail_html": mail_html_seeds,
    "json": json_seeds,
    "front_matter": front_matter_seeds,
    "selected_item": selected_item_seeds,
    "cloud_uri": cloud_uri_seeds,
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUT_DIR")
    out = pathlib.Path(sys.argv[1])
    for harness, make in SEEDS.items():
        folder = out / harness
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        for index, seed in enumerate(make()):
            (folder / ("seed-%02d" % index)).write_bytes(seed)


if __name__ == "__main__":
    main()
