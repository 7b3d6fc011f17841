#!/usr/bin/env python3
"""Installs the build into a fresh prefix and checks the launcher it installs: the .desktop file
passes desktop-file-validate, names the window's class and an icon, and that icon is installed in
the hicolor theme at every size, as a PNG of that size, and as an SVG.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_check import desktop_entry  # noqa: E402

SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--validate", required=True)
    opts = parser.parse_args()
    failures = []

    with tempfile.TemporaryDirectory(prefix="vellumark_install_") as prefix:
        installed = subprocess.run([opts.cmake, "--install", opts.build, "--prefix", prefix],
                                   capture_output=True, text=True, timeout=300)
        if installed.returncode != 0:
            print(installed.stdout + installed.stderr, file=sys.stderr)
            return 1
        desktop = os.path.join(prefix, "share/applications/com.vellumark.desktop.desktop")
        validated = subprocess.run([opts.validate, desktop], capture_output=True, text=True,
                                   timeout=60)
        if validated.returncode != 0 or "error:" in validated.stdout + validated.stderr:
            failures.append(f"desktop-file-validate: {validated.stdout}{validated.stderr}")

        entry = desktop_entry(desktop)
        if entry.get("StartupWMClass") != "vellumark":
            failures.append(f"StartupWMClass {entry.get('StartupWMClass')!r}")
        icon = entry.get("Icon")
        if not icon or "/" in icon:
            failures.append(f"Icon {icon!r} is not a theme icon name")
        else:
            theme = os.path.join(prefix, "share/icons/hicolor")
            for size in SIZES:
                png = os.path.join(theme, f"{size}x{size}/apps/{icon}.png")
                if not os.path.isfile(png) or png_size(png) != (size, size):
                    failures.append(f"{png}: {png_size(png) if os.path.isfile(png) else 'missing'}")
            svg = os.path.join(theme, f"scalable/apps/{icon}.svg")
            if not os.path.isfile(svg) or b"<svg" not in open(svg, "rb").read():
                failures.append(f"{svg} missing or not an SVG")

    for f in failures:
        print(f"FAILED: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
