#!/usr/bin/env python3
"""Builds a pack of one folder holding a decompression-bomb PDF beside ordinary PDFs, through
vellumark_invoke, and prints the build's wall time and its peak memory.

Usage: pdf_bomb_build.py BUILD_DIR [ORDINARY_COUNT]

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
import zlib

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
    invoke = os.path.join(build, "tests", "vellumark_invoke")
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, "Docs")
        write_corpus(folder, count)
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
        print("files: 1 bomb + %d ordinary PDFs" % count)
        print("build time: %.1f s" % elapsed)
        print("peak memory, largest single process: %.0f MB" % (largest / 1024))
        print("peak memory, all processes (PSS sum): %.0f MB" % (peak[0] / 1024))
        for f in failed:
            print("not converted: %s: %s" % (f.get("file_name"), f.get("reason")))
        for root, _, files in os.walk(home):
            if "bomb.md" in files and os.path.basename(root) == "individual":
                with open(os.path.join(root, "bomb.md")) as f:
                    reason = [l for l in f.read().splitlines() if l.startswith("- Reason:")]
                print("bomb.pdf: %s" % (reason[0] if reason else "converted"))


if __name__ == "__main__":
    main()
