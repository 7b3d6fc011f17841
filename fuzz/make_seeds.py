#!/usr/bin/env python3
"""Writes the seed inputs of every harness: make_seeds.py OUT_DIR gives OUT_DIR/<harness>/.

Small valid examples of each format, made here (containers from the sample parts under
fuzz/parts/, PDFs with their cross-reference tables computed), plus the repository's own test
fixtures where they fit. The fuzzers start from these and keep what they find elsewhere.
"""
import io
import os
import pathlib
import sqlite3
import sys
import tempfile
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


def picked(choice, body):
    """An input of a harness whose first byte picks the reader."""
    if isinstance(body, str):
        body = body.encode()
    return bytes([choice]) + body


GMAIL_MESSAGE = (
    '{"id":"18c1","threadId":"18c0","snippet":"Hi &amp; welcome","internalDate":"1700000000000",'
    '"labelIds":["INBOX","UNREAD"],"payload":{"mimeType":"multipart/mixed","headers":['
    '{"name":"From","value":"Ann <ann@example.org>"},{"name":"To","value":"bob@example.org"},'
    '{"name":"Subject","value":"=?UTF-8?B?Q2Fmw6k=?="},{"name":"Date","value":'
    '"Tue, 14 Nov 2023 22:13:20 +0000"}],"parts":[{"partId":"0","mimeType":"multipart/alternative",'
    '"filename":"","parts":[{"partId":"0.0","mimeType":"text/plain","filename":"","body":{"size":5,'
    '"data":"SGVsbG8"}},{"partId":"0.1","mimeType":"text/html","filename":"","body":{"size":12,'
    '"data":"PGI-SGk8L2I-"}}]},{"partId":"1","mimeType":"application/pdf","filename":"a.pdf",'
    '"body":{"size":1024,"attachmentId":"ANGjdJ8"}}]}}')


def google_replies_seeds():
    return [
        picked(0, GMAIL_MESSAGE),
        picked(0, '{"id":"m","internalDate":"-30217246200000","payload":{"body":{"data":"SGk="}}}'),
        picked(1, '{"id":"18c0","messages":[' + GMAIL_MESSAGE + ',' + GMAIL_MESSAGE + ']}'),
        picked(2, '{"messages":[{"id":"a","threadId":"t"},{"id":"b"}],"nextPageToken":"p2",'
                  '"resultSizeEstimate":2}'),
        picked(3, '{"labels":[{"id":"INBOX","name":"INBOX","type":"system"},{"id":"Label_1",'
                  '"name":"Work/Projects","type":"user","messagesTotal":4}]}'),
        picked(4, '{"size":5,"data":"SGVsbG8"}'),
        picked(5, '{"id":"f1","name":"Plan.docx","mimeType":"application/vnd.google-apps.document",'
                  '"size":"1024","modifiedTime":"2024-03-05T09:07:59.123Z","parents":["root"],'
                  '"webViewLink":"https://example.org/d/f1"}'),
        picked(6, '{"files":[{"id":"f2","name":"a.pdf","mimeType":"application/pdf","size":'
                  '"9223372036854775807","modifiedTime":"1012-01-01T00:00:00Z"},{"id":"d",'
                  '"name":"Folder","mimeType":"application/vnd.google-apps.folder"}],'
                  '"nextPageToken":"n"}'),
    ]


GRAPH_MESSAGE = (
    '{"id":"AAMk1","conversationId":"AAQk1","subject":"Plan","bodyPreview":"Hello",'
    '"receivedDateTime":"2024-03-05T09:07:59Z","from":{"emailAddress":{"name":"Ann",'
    '"address":"ann@example.org"}},"toRecipients":[{"emailAddress":{"address":"bob@example.org"}}],'
    '"ccRecipients":[],"body":{"contentType":"html","content":"<p>Hello&nbsp;<b>there</b></p>"},'
    '"hasAttachments":true}')


def graph_replies_seeds():
    return [
        picked(0, '{"value":[{"id":"f1","displayName":"Inbox","parentFolderId":"root",'
                  '"childFolderCount":1,"totalItemCount":10}],"@odata.nextLink":"https://x/next"}'),
        picked(1, '{"id":"f1","displayName":"Inbox","childFolderCount":0}'),
        picked(2, '{"value":[' + GRAPH_MESSAGE + ',{"id":"2","receivedDateTime":'
                  '"1012-06-15T08:30:00Z"}],"@odata.nextLink":"https://x/next"}'),
        picked(3, GRAPH_MESSAGE),
        picked(4, '{"value":[' + GRAPH_MESSAGE + ',' + GRAPH_MESSAGE.replace('"html"', '"text"')
                  + ']}'),
        picked(5, '{"value":[{"@odata.type":"#microsoft.graph.fileAttachment","id":"at1",'
                  '"name":"a.pdf","contentType":"application/pdf","size":1024,"isInline":false}]}'),
        picked(6, '{"contentBytes":"SGVsbG8=","size":5}'),
        picked(7, '{"value":[{"id":"i1","name":"Notes","folder":{"childCount":2},'
                  '"lastModifiedDateTime":"2024-01-01T00:00:00Z","parentReference":{"id":"root"}},'
                  '{"id":"i2","name":"a.docx","size":2048,"file":{"mimeType":"application/'
                  'vnd.openxmlformats-officedocument.wordprocessingml.document"}},{"id":"i3",'
                  '"name":"Book","package":{"type":"oneNote"}}]}'),
        picked(8, '{"id":"i2","name":"a.docx","size":2048,"file":{"mimeType":"text/plain"}}'),
        picked(9, '{"value":[{"id":"0-1","title":"Page","parentSection":{"displayName":"S"}}]}'),
        picked(10, '{"title":"Page","lastModifiedDateTime":"9100-01-10T00:00:00.12789+05:30"}'),
    ]


def token_replies_seeds():
    return [
        picked(0, '{"access_token":"ya29.a0","expires_in":3599,"token_type":"Bearer"}'),
        picked(0, '["ya29.a0",3599]'),
        picked(1, '["eyJ0","M.C5",3600]'),
        picked(1, '{"access_token":"eyJ0","refresh_token":"M.C5","expires_in":9223372036854775807}'),
        picked(2, '{"token_type":"Bearer","scope":"openid offline_access User.Read Mail.Read",'
                  '"expires_in":4523,"access_token":"eyJ0","refresh_token":"M.C5"}'),
    ]


def loopback_request_seeds():
    host = b"Host: 127.0.0.1:1420\r\n"
    body = b'{"access_token":"a","refresh_token":"r","expires_in":3600}'
    return [
        b"GET /callback?code=M.C5_abc&state=s%20t HTTP/1.1\r\n" + host + b"\r\n",
        b"GET /callback HTTP/1.1\r\n" + host + b"\r\n",
        b"GET /supabase/callback?code=c1&state=s1 HTTP/1.1\r\n" + host + b"\r\n",
        b"GET /supabase/callback HTTP/1.1\r\n" + host + b"User-Agent: x\r\n\r\n",
        b"POST /supabase/callback/complete HTTP/1.1\r\n" + host +
        b"Origin: http://127.0.0.1:1420\r\nContent-Type: application/json; charset=utf-8\r\n"
        b"Content-Length: %d\r\n\r\n" % len(body) + body,
        b"POST /supabase/callback/complete HTTP/1.1\r\n" + host + b"Content-Type: text/plain\r\n"
        b"Content-Length: 2\r\n\r\n{}",
        b"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n",
    ]


def web_page_seeds():
    page = (b'<html><head><meta property="og:title" content=" A title ">'
            b"<meta name='author' content='Ann'><meta property=\"og:description\" content=\"D\">"
            b'<meta property="og:image" content="../img/c.png?x=1#f"></head><body>x</body></html>')
    return [
        picked(0, "https://Example.ORG:443/a/../b?q=1#frag"),
        picked(0, " \thttp://[::1]:8080\n"),
        picked(0, "file:///etc/passwd"),
        picked(1, page),
        picked(1, b"https://example.org/p\n//cdn.example.org/i.png"),
        picked(1, b"<meta content=\"x\" property=\"og:image\">"),
    ]


def epub_library_seeds():
    parts = sample_parts("epub")
    opf, container = parts["OEBPS/content.opf"], parts["META-INF/container.xml"]
    with_cover = opf.replace(b"</metadata>", b'<meta name="cover" content="c"/></metadata>').replace(
        b"</manifest>", b'<item id="c" href="../OEBPS/ch1.xhtml" media-type="image/png"/></manifest>')
    return [b"\x01" + zip_of(parts), b"\x00" + opf + b"\x00" + container,
            b"\x00" + with_cover + b"\x00" + container]


# The catalogue of a small library as the reading program writes it: its tables with their
# declared types and constraints (the columns the listing reads, and some beside them), books
# laid out as the harness's library folder holds them, one whose folder is a link out of it and
# one whose folder climbs out with "..".
CALIBRE_SCHEMA = """
CREATE TABLE books (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL DEFAULT 'Unknown'
  COLLATE NOCASE, sort TEXT COLLATE NOCASE, timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  pubdate TIMESTAMP DEFAULT CURRENT_TIMESTAMP, series_index REAL NOT NULL DEFAULT 1.0,
  author_sort TEXT COLLATE NOCASE, isbn TEXT DEFAULT '' COLLATE NOCASE, lccn TEXT DEFAULT ''
  COLLATE NOCASE, path TEXT NOT NULL DEFAULT '', flags INTEGER NOT NULL DEFAULT 1, uuid TEXT,
  has_cover BOOL DEFAULT 0, last_modified TIMESTAMP NOT NULL DEFAULT '2000-01-01 00:00:00+00:00');
CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE,
  sort TEXT COLLATE NOCASE, link TEXT NOT NULL DEFAULT '', UNIQUE(name));
CREATE TABLE books_authors_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL,
  author INTEGER NOT NULL, UNIQUE(book, author));
CREATE TABLE data (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, format TEXT NOT NULL
  COLLATE NOCASE, uncompressed_size INTEGER NOT NULL, name TEXT NOT NULL, UNIQUE(book, format));
CREATE INDEX books_idx ON books (sort COLLATE NOCASE);
CREATE INDEX data_idx ON data (book);
"""
CALIBRE_BOOKS = [
    (1, "A Book", "2001-02-03T00:00:00+00:00", "Ann Author/A Book (1)", 1,
     [("EPUB", "A Book - Ann Author"), ("MOBI", "A Book - Ann Author")]),
    (2, "Notes", "0101-01-01T00:00:00+00:00", "Ann Author/Notes (2)", 1,
     [("PDF", "Notes - Ann Author"), ("MD", "Notes - Ann Author")]),
    (3, "Bare", None, "Bob/Bare (3)", 2, [("EPUB", "Bare")]),
    (4, "Linked", None, "out", 2, [("EPUB", "book")]),
    (5, "Climbing", None, "../outside", 2, [("EPUB", "book")]),
    (6, "Only Mobi", None, "Bob/Only Mobi (6)", 2, [("AZW3", "x"), ("MOBI", "x")]),
]


def calibre_catalogue(pages_column=None):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "metadata.db")
        db = sqlite3.connect(path)
        db.execute("PRAGMA page_size=1024")
        db.executescript(CALIBRE_SCHEMA)
        if pages_column:
            db.execute("ALTER TABLE books ADD COLUMN %s INTEGER" % pages_column)
        db.executemany("INSERT INTO authors (id, name, sort) VALUES (?, ?, ?)",
                       [(1, "Ann Author", "Author, Ann"), (2, "Bob", "Bob")])
        for book, title, pubdate, folder_name, author, formats in CALIBRE_BOOKS:
            db.execute("INSERT INTO books (id, title, sort, pubdate, path, uuid) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       (book, title, title, pubdate, folder_name, "uuid-%d" % book))
            db.execute("INSERT INTO books_authors_link (book, author) VALUES (?, ?)", (book, author))
            db.executemany("INSERT INTO data (book, format, uncompressed_size, name) "
                           "VALUES (?, ?, ?, ?)", [(book, f, 100, n) for f, n in formats])
        if pages_column:
            db.execute("UPDATE books SET %s = 120 WHERE id = 1" % pages_column)
        db.commit()
        db.execute("VACUUM")
        db.close()
        return pathlib.Path(path).read_bytes()


def calibre_library_seeds():
    rows = []
    for book, title, pubdate, folder_name, author, formats in CALIBRE_BOOKS:
        rows.append("b\t%d\t%s\t%s\t%s\t120" % (book, title, pubdate or "\\N", folder_name))
        rows.append("l\t%d\t%d" % (book, author))
        rows += ["d\t%d\t%s\t%s" % (book, f, n) for f, n in formats]
    rows += ["a\t1\tAnn Author", "a\t2\tBob"]
    text = "\n".join(rows)
    loose = "b\t7\t8\t\\N\tBob/Bare (3)\t1.5\nd\t7\t12\tBare\na\t3\t4.5\nl\t7\t3"
    # The first byte: odd for a whole file; even for rows, bit 1 for a catalogue without declared
    # types, bits 2-3 for books.pages (0), books.page_count (1) or neither (2).
    return [b"\x01" + calibre_catalogue(), b"\x01" + calibre_catalogue("pages"),
            picked(0, text), picked(4, text), picked(8, text), picked(2, text + "\n" + loose)]


def decoders_seeds():
    return [
        picked(0, "SGVsbG8sIHdvcmxkIQ=="),
        picked(1, "PGI-SGk8L2I-_w"),
        picked(2, "caf%C3%A9%20%zz%"),
        picked(2, "A#20B"),
        picked(3, "2024-03-05T09:07:59.123456+00:00"),
        picked(3, "9100-01-10T00:00:00.12789+05:30"),
        picked(3, "0000-01-01T00:00:00-23:59"),
        picked(3, "1969-12-31t23:59:60.999999999999z"),
    ]


def stored_files_seeds():
    def fixture(rel):
        path = FIXTURES / rel
        return path.read_bytes() if path.exists() else b"{}"

    project = (
        '{"project_id":"p1","project_name":"Notes","project_source_type":"local",'
        '"project_root_path":"/home/a","project_root_type":"folder","project_status":"active",'
        '"internal_folder_name":"","created_at":"2024-03-05T09:07:59+05:30",'
        '"updated_at":"2024-03-05T09:07:59+00:00","selected_paths":["/home/a/n.md"],'
        '"excluded_paths":[],"custom_instructions":"","custom_labels":{"/home/a/n.md":"x"},'
        '"checksums":{"/home/a/n.md":"ab"},"file_sizes":{"/home/a/n.md":12},'
        '"file_modified_timestamps":{"/home/a/n.md":"2300-01-01T00:00:00+00:00"},'
        '"output_filenames":{"/home/a/n.md":"n.md"},"combined_outputs_info":{"files":[{'
        '"filename":"files.md","character_count":10,"part_number":1,"total_parts":1}]},'
        '"shortcuts":[{"id":"s1","path":"/home/a","type":"local"}]}')
    return [
        picked(0, '{"v":1,"local_files":{"/home/a/n.md":{"mtime_ms":1700000000000,"size":12}},'
                  '"email_threads":{"gmail://acc/t1":3},"folder_paths":["/home/a"]}'),
        picked(1, fixture("pack/contribution-manifest.json")),
        picked(2, '{"v":1,"schema_version":1,"selected_paths":["/home/a"],"excluded_paths":[],'
                  '"folder_paths":["/home/a"],"local_files":{"/home/a/n.md":{"mtime_ms":-5,'
                  '"size":1}},"email_threads":{"gmail://acc/t1":2},"remote_uri_fingerprints":'
                  '{"cloud://google/acc/f1":"2024-01-01T00:00:00Z"}}'),
        picked(3, fixture("pack/vellumark_pack_navigation.json")),
        picked(4, '{"theme":"dark","last_project_id":"p1","use_local_ai_automatically":false,'
                  '"consent":{"version":"1.0","owner_name":"Ann","defaults":{"training_allowed":'
                  'false,"training_scope":"none"},"overrides":{"email":null}},'
                  '"google_oauth":{"client_id":"x","redirect_base":"http://127.0.0.1"}}'),
        picked(5, '{"shortcuts":[{"id":"f","path":"/in/file/","type":"local"},{"id":"d",'
                  '"path":"C:\\\\Docs\\\\","type":"drive"}]}'),
        picked(6, project),
    ]


def ollama_reply_seeds():
    return [
        b'{"model":"llama3.2","created_at":"2024-03-05T09:07:59.123Z","response":" A summary. ",'
        b'"done":true,"context":[1,2,3],"total_duration":5043500667}',
        b'{"model":"llama3.2","response":"","done":true}',
        b'{"error":"model \'llama3.2\' not found"}',
    ]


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
    "google_replies": google_replies_seeds,
    "graph_replies": graph_replies_seeds,
    "token_replies": token_replies_seeds,
    "loopback_request": loopback_request_seeds,
    "web_page": web_page_seeds,
    "epub_library": epub_library_seeds,
    "decoders": decoders_seeds,
    "stored_files": stored_files_seeds,
    "ollama_reply": ollama_reply_seeds,
    "calibre_library": calibre_library_seeds,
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
