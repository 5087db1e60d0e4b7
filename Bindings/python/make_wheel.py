"""Writes the binding's wheel, and its metadata folder for the Debian package.

A wheel is a zip file that pip unpacks as it is, with no build backend: the
package's files, then NAME-VERSION.dist-info with METADATA, WHEEL and RECORD
(each file's sha256 and size). Entries are sorted and dated 1980-01-01 so
that one tree always gives the same bytes.

    make_wheel.py --version V --readme README.md [--license LICENSE]
                  --wheel-dir DIR --dist-info DIR  PACKAGE_ROOT MODULE...
"""

import argparse
import base64
import hashlib
import os
import sys
import zipfile

NAME = "qvcommand"
SUMMARY = "Run commands in a guest virtual machine through the QV-VMCommand-Native library"
LICENSE = "Apache-2.0"
REQUIRES_PYTHON = ">=3.9"
TAG = "py3-none-any"
EPOCH = (1980, 1, 1, 0, 0, 0)


def metadata(version, readme):
    head = [
        "Metadata-Version: 2.1",
        "Name: " + NAME,
        "Version: " + version,
        "Summary: " + SUMMARY,
        "License: " + LICENSE,
        "Classifier: License :: OSI Approved :: Apache Software License",
        "Classifier: Operating System :: POSIX :: Linux",
        "Classifier: Operating System :: Microsoft :: Windows",
        "Requires-Python: " + REQUIRES_PYTHON,
        "Description-Content-Type: text/markdown",
    ]
    return ("\n".join(head) + "\n\n" + readme).encode()


def wheel_file():
    return ("Wheel-Version: 1.0\nGenerator: qvcommand make_wheel.py\n"
            "Root-Is-Purelib: true\nTag: %s\n" % TAG).encode()


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def write_zip(path, entries):
    """entries: (name, bytes), written in that order."""
    partial = path + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=EPOCH)
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    os.replace(partial, path)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--license")
    parser.add_argument("--wheel-dir", required=True)
    parser.add_argument("--dist-info", required=True)
    parser.add_argument("root")
    parser.add_argument("modules", nargs="+")
    options = parser.parse_args(argv)

    info = "%s-%s.dist-info" % (NAME, options.version)
    with open(options.readme, encoding="utf-8") as readme:
        meta = {"METADATA": metadata(options.version, readme.read()),
                "top_level.txt": (NAME + "\n").encode()}
    if options.license:
        with open(options.license, "rb") as licence:
            meta["LICENSE"] = licence.read()

    entries = []
    for module in sorted(options.modules):
        with open(os.path.join(options.root, module), "rb") as source:
            entries.append((module.replace(os.sep, "/"), source.read()))
    entries += [(info + "/" + name, data) for name, data in sorted(meta.items())]
    entries.append((info + "/WHEEL", wheel_file()))
    record = [record_line(name, data) for name, data in entries] + [info + "/RECORD,,"]
    entries.append((info + "/RECORD", ("\n".join(record) + "\n").encode()))

    os.makedirs(options.wheel_dir, exist_ok=True)
    write_zip(os.path.join(options.wheel_dir, "%s-%s-%s.whl" % (NAME, options.version, TAG)), entries)
    # The Debian package's copy: no RECORD, so that pip leaves the files
    # that dpkg owns alone, and no licence beside the package's copyright.
    for name in ("METADATA", "top_level.txt"):
        write_file(os.path.join(options.dist_info, info, name), meta[name])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
