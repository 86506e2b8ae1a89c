#!/usr/bin/env python3
"""The capture program's files start with the X11, image and core libraries only: every library
they need, directly or through another one, is read from the ELF files (readelf's NEEDED entries,
resolved where the dynamic loader finds them), and any media, network, text-recognition or
Unicode library fails the check. Those belong to the media module beside them, which is read too,
so that a renamed library cannot slip past a pattern that no longer matches anything.

    program_libraries_test.py <application folder>
"""
import os
import re
import subprocess
import sys

FORBIDDEN = {
    "media": r"lib(avcodec|avformat|avutil|avfilter|avdevice|swscale|swresample|postproc|x264|x265|yuv|pulse"
             r"|pulse-simple|asound|v4l2|gst[a-z0-9-]*)\.so",
    "network": r"lib(curl|curl-gnutls|ssl|crypto|gnutls|nghttp2|nghttp3|ngtcp2|ssh|ssh2|rtmp|psl|gssapi_krb5|ldap)"
               r"[-.0-9]*\.so",
    "text recognition": r"lib(tesseract|lept|leptonica)\.so",
    "Unicode": r"libicu[a-z0-9]*\.so",
}
# What the media module must need of each kind (so each pattern matches a real name).
MODULE_NEEDS = ("media", "network", "text recognition", "Unicode")


def needed(path):
    out = subprocess.run(["readelf", "--dynamic", "--wide", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def locations(path):
    """soname -> file, as the dynamic loader resolves the program's libraries."""
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    return dict(re.findall(r"^\s*(\S+) => (/\S+)", out, re.M))


def kind_of(soname):
    for kind, pattern in FORBIDDEN.items():
        if re.match(pattern, soname):
            return kind
    return None


def closure(path):
    """Every library the file loads at start: soname -> the soname (or file) that needs it."""
    where = locations(path)
    through = {}
    todo = [(os.path.basename(path), path)]
    while todo:
        name, file = todo.pop()
        for soname in needed(file):
            if soname in through:
                continue
            through[soname] = name
            if soname in where:
                todo.append((soname, where[soname]))
    return through


def main():
    app = sys.argv[1]
    failures = []
    for program in ("quillo-capture", "quillo-screenshot"):
        path = os.path.join(app, program)
        if not os.path.isfile(path):
            failures.append(f"{path} is not built")
            continue
        for soname, by in sorted(closure(path).items()):
            kind = kind_of(soname)
            # One reached through another forbidden library is told by that one.
            if kind and not kind_of(by):
                how = "needs" if by == program else f"loads (through {by})"
                failures.append(f"{program} {how} {soname}, a {kind} library: only the media module may")
    module = os.path.join(app, "quillo-capture-media.so")
    kinds = {kind_of(s) for s in needed(module)}
    for kind in MODULE_NEEDS:
        if kind not in kinds:
            failures.append(f"the media module needs no {kind} library by these patterns: {sorted(needed(module))}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
