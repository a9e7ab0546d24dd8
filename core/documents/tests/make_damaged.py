#!/usr/bin/env python3
"""Damaged documents and ZIP bombs for the document tests, made from the good ones.

usage: make_damaged.py DIR damaged|bombs   (DIR holds guide.docx and guide.epub)
"""
import os
import struct
import sys
import zipfile
import zlib

MB = 1024 * 1024


def entries(path):
    with zipfile.ZipFile(path) as z:
        return [(i, z.read(i.filename)) for i in z.infolist()]


def rewrite(src, dst, drop=(), replace=None):
    with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as out:
        for info, data in entries(src):
            if info.filename in drop:
                continue
            if replace and info.filename in replace:
                data = replace[info.filename]
            out.writestr(info.filename, data)


def truncate(src, dst):
    data = open(src, "rb").read()
    open(dst, "wb").write(data[: len(data) // 2])


def data_offset(raw, header_offset):
    name_len, extra_len = struct.unpack_from("<HH", raw, header_offset + 26)
    return header_offset + 30 + name_len + extra_len


def corrupt_entry(src, dst, name):
    raw = bytearray(open(src, "rb").read())
    with zipfile.ZipFile(src) as z:
        info = z.getinfo(name)
    start = data_offset(raw, info.header_offset)
    for i in range(start + 2, start + info.compress_size - 2):
        raw[i] ^= 0x5A
    open(dst, "wb").write(bytes(raw))


def set_sizes(raw, name, size):
    """Rewrites the uncompressed size of `name` in its local header and central entry."""
    encoded = name.encode()
    pos = 0
    while True:
        pos = raw.find(b"PK\x03\x04", pos)
        if pos < 0:
            break
        n = struct.unpack_from("<H", raw, pos + 26)[0]
        if raw[pos + 30 : pos + 30 + n] == encoded:
            struct.pack_into("<I", raw, pos + 22, size)
        pos += 4
    pos = 0
    while True:
        pos = raw.find(b"PK\x01\x02", pos)
        if pos < 0:
            break
        n = struct.unpack_from("<H", raw, pos + 28)[0]
        if raw[pos + 46 : pos + 46 + n] == encoded:
            struct.pack_into("<I", raw, pos + 24, size)
        pos += 4


def deflated_zeros(size):
    """Raw deflate data of `size` zero bytes and its CRC, made in slices."""
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = b"\0" * MB
    out = []
    crc = 0
    for _ in range(size // MB):
        out.append(comp.compress(chunk))
        crc = zlib.crc32(chunk, crc)
    out.append(comp.flush())
    return b"".join(out), crc


def lying_entry_docx(dst, real_size, claimed):
    """A DOCX whose word/document.xml inflates to real_size but whose headers claim `claimed`."""
    data, crc = deflated_zeros(real_size)
    name = b"word/document.xml"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(data), claimed,
                        len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(data),
                          claimed, len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central),
                      len(local) + len(data), 0)
    open(dst, "wb").write(local + data + central + end)


def declared_huge_docx(dst, size):
    with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as out:
        out.writestr("word/document.xml", b"<w:document/>")
    raw = bytearray(open(dst, "rb").read())
    set_sizes(raw, "word/document.xml", size)
    open(dst, "wb").write(bytes(raw))


def unknown_method_docx(dst):
    """A DOCX whose word/document.xml is stored with a compression method no reader knows."""
    with zipfile.ZipFile(dst, "w", zipfile.ZIP_STORED) as out:
        out.writestr("word/document.xml", b"<w:document/>")
    raw = bytearray(open(dst, "rb").read())
    struct.pack_into("<H", raw, raw.find(b"PK\x03\x04") + 8, 97)
    struct.pack_into("<H", raw, raw.find(b"PK\x01\x02") + 10, 97)
    open(dst, "wb").write(bytes(raw))


def big_pages_epub(dst, page_size):
    container = (b'<container><rootfiles><rootfile full-path="content.opf"/></rootfiles>'
                 b"</container>")
    package = (b'<package><manifest><item id="a" href="a.html"/><item id="b" href="b.html"/>'
               b'</manifest><spine><itemref idref="a"/><itemref idref="b"/></spine></package>')
    page = b" " * page_size
    with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as out:
        out.writestr("META-INF/container.xml", container)
        out.writestr("content.opf", package)
        out.writestr("a.html", page)
        out.writestr("b.html", page)


def main():
    d = sys.argv[1]
    if sys.argv[2] == "bombs":
        declared_huge_docx(os.path.join(d, "declared.docx"), 300 * 1000 * 1000)
        big_pages_epub(os.path.join(d, "bigpages.epub"), 150 * 1000 * 1000)
        lying_entry_docx(os.path.join(d, "lying.docx"), 300 * MB, 1024)
        return
    docx = os.path.join(d, "guide.docx")
    epub = os.path.join(d, "guide.epub")
    truncate(docx, os.path.join(d, "truncated.docx"))
    truncate(epub, os.path.join(d, "truncated.epub"))
    corrupt_entry(docx, os.path.join(d, "corrupt.docx"), "word/document.xml")
    rewrite(epub, os.path.join(d, "nocontainer.epub"), drop={"META-INF/container.xml"})
    pages = sorted(n for n in zipfile.ZipFile(epub).namelist() if n.endswith("ch001.xhtml"))
    rewrite(epub, os.path.join(d, "missingpage.epub"), drop=set(pages))
    unknown_method_docx(os.path.join(d, "method.docx"))


main()
