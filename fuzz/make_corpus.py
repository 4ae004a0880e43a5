#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets, fuzz/corpus/glim_c/, fuzz/corpus/image_readers/
and fuzz/corpus/filter_descriptions/, and the regression cases made for faults fixed before
fuzzing found them, fuzz/regressions/<target>/ (cases a fuzzing run finds are added there as
found).
Deterministic; run it again after changing an input encoding.

glim_c seeds follow the byte encoding of fuzz/glim_c_input.cpp: a valid call of each size and
output count, then each form (another class, complex, sparse, empty, short, extended, claimed)
at each input position, the budgets of the table, and failing allocations. Its regressions: an
M x N x 2 image (once read as M x 2N), NaN, infinite and huge values in every input, and budgets
of 2^28 and 2^31 - 1 with no history output (once a failure without an identifier).

image_readers seeds are small files of each kind the readers take (fuzz/image_input.cpp: the first
byte picks the channel): TIFF in both byte orders, strips and tiles, separate planes, deflate,
PackBits, LZW and zstd, every sample type, stacks, BigTIFF, RGB, MinIsWhite turned by its
Orientation, descriptions of RGB (tifffile's JSON, ImageJ counting the samples as channels,
OME-XML), a deflate strip failing its checksum, a last one stored with full rows, a strip stored
short; PNG grey of every depth, 16-bit, palette with transparency, RGB, grey and alpha,
interlaced; and headers claiming sizes the data cannot hold. Its regressions: damaged deflate
strips and tiles (garbage over the data, cut short, decoding to fewer or more bytes than the
strip), PackBits runs past the strip's end or decoding past a full strip, LZW data decoding past a
full strip, zstd frames followed by more bytes or going on past the strip, a strip stored short in
a stack, tiny files whose headers claim 30000 x 30000 pixels over garbage data, and PNG data
failing its CRC.

filter_descriptions seeds follow fuzz/filter_description_input.cpp (two grid bytes, the
descriptions a line, a zero byte and a pattern file): every kind with its defaults and with
every key, each penalty name, extreme widths, lengths and periods, angles around the half turn,
profiles whose values are huge or tiny or whose squares underflow at the image's frequencies,
the lines `glim model` prints, file patterns that fit, do not fit or are no image, and texts the
parser refuses. Its regressions: huge angles of every kind (a profile's crashed, the others
were kept as given), profile values whose sum of squares overflowed into a filter of zeros, and
a pattern whose sum of squares falls below the smallest normal double (a filter of the wrong
norm).
"""

import os
import struct
import zlib

ROOT = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data, under="corpus"):
    path = os.path.join(ROOT, under, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(bytes(data))


# ---- glim_c -------------------------------------------------------------------------------

PROPER, OTHER_CLASS, COMPLEX, SPARSE, EMPTY, SHORT, EXTENDED, CLAIMED, STACKED = range(9)
FORM_BYTE = {PROPER: 0, OTHER_CLASS: 9, COMPLEX: 10, SPARSE: 11, EMPTY: 12, SHORT: 13,
             EXTENDED: 14, CLAIMED: 15, STACKED: 8}
# Value bytes of the harness's edge values (odd bytes index them by (byte / 2) % 8).
NAN, INF, HUGE = 5, 7, 11
BUDGETS = [1, 2, 2.9, 3, 10, 11, 12, 12.99, 0, -1, 0.5, -0.5, "nan", "inf", "-inf", 2**31,
           -2147483649, 3e9, 1e300, 2**28, 2**31 - 1, -0.0, 5e-324, 11.5]
NAMES = ["image", "epsilon", "penaltyTypes", "filters", "alphas", "maxIterations", "precision",
         "bound"]


def finite(k):
    """A value byte: even bytes are finite, (v / 2 - 32) * 0.37."""
    return (2 * (k % 128)) & 0xFE


def values(position, count, salt, edge=None):
    """The value bytes of input `position`; `edge`, when given, is the value byte of every
    image, epsilon, filter, alpha, precision and bound value."""
    if position == 6:  # maxIterations draws the budget, not bytes
        return []
    if position == 3:  # penalty type table: 1, 2, 3, 2, 2, ...
        return [(salt + j) % 7 for j in range(count)]
    if edge is not None:
        return [edge] * count
    if position in (1, 4):
        return [finite(37 * j + 11 * salt + 5) for j in range(count)]
    return [finite(salt + 40)] * count


def glim_c(M, N, m, budget, nlhs=6, nrhs=8, forms=None, failure=(0, 0), edge=None):
    """The bytes of one call; `budget` indexes BUDGETS; forms maps a position to (form, the
    bytes after the form byte); edge as for values()."""
    forms = forms or {}
    count = {8: 0, 0: 12, 7: 13, 9: 14, 10: 15}[nrhs]
    out = [count, nlhs, M - 1, N - 1, m, budget]
    dims = {1: M * N, 2: 1, 3: m, 4: M * N * m, 5: m, 6: 1, 7: 1, 8: 1}
    for p in range(1, 9):
        form, more = forms.get(p, (PROPER, []))
        out.append(FORM_BYTE[form])
        numel = dims[p]
        if form == PROPER:
            out += values(p, numel, p, edge)
        elif form == STACKED:
            out += values(p, 2 * numel, p, edge)
        elif form == OTHER_CLASS:
            out += more
        elif form == COMPLEX:
            out += values(p, numel, p) + [finite(44)] * numel
        elif form == SPARSE:
            out += values(p, min(numel, 4), p)
        elif form == SHORT:
            out += values(p, max(numel - 1, 0), p)
        elif form == EXTENDED:
            out += values(p, numel + 3, p)
        elif form == CLAIMED:
            out += more if p in (1, 3) else values(p, numel, p)
    out += list(failure)
    return out


def glim_c_seeds():
    n = 0
    for M, N, m in [(1, 1, 1), (1, 16, 2), (16, 1, 1), (4, 4, 2), (12, 9, 3), (16, 16, 4),
                    (5, 7, 0)]:
        for nlhs in (0, 1, 6):
            write("glim_c", "valid-%dx%d-m%d-out%d" % (M, N, m, nlhs),
                  glim_c(M, N, m, BUDGETS.index(11), nlhs))
            n += 1
    for index in range(len(BUDGETS)):
        write("glim_c", "budget-%d" % index, glim_c(3, 4, 2, index, 2))
        n += 1
    for nrhs, nlhs in [(0, 1), (7, 1), (9, 7), (10, 0), (8, 7), (8, 8)]:
        write("glim_c", "counts-%d-%d" % (nrhs, nlhs), glim_c(3, 3, 1, 3, nlhs, nrhs))
        n += 1
    for p in range(1, 9):
        for form in (OTHER_CLASS, COMPLEX, SPARSE, EMPTY, SHORT, EXTENDED, CLAIMED, STACKED):
            more = [p] if form in (OTHER_CLASS, CLAIMED) else []
            write("glim_c", "form-%s-%d" % (NAMES[p - 1], form),
                  glim_c(3, 4, 2, BUDGETS.index(11), 6, forms={p: (form, more)}))
            n += 1
    for kind in (1, 2, 3):
        for at in (1, 2, 4, 7, 12):
            for nlhs in (1, 6):
                write("glim_c", "failure-%d-at%d-out%d" % (kind, at, nlhs),
                      glim_c(4, 5, 2, BUDGETS.index(11), nlhs, failure=(kind, at - 1)))
                n += 1
    return n


def glim_c_regressions():
    cases = {
        "image-4x4x2": glim_c(4, 4, 2, BUDGETS.index(11), 6, forms={1: (STACKED, [])}),
        "image-1x1x2-one-output": glim_c(1, 1, 1, BUDGETS.index(11), 1, forms={1: (STACKED, [])}),
        "image-16x16x2-one-filter": glim_c(16, 16, 1, BUDGETS.index(3), 6,
                                           forms={1: (STACKED, [])}),
        "nan-values": glim_c(5, 4, 2, BUDGETS.index(11), 6, edge=NAN),
        "infinite-values": glim_c(5, 4, 2, BUDGETS.index(11), 6, edge=INF),
        "huge-values": glim_c(5, 4, 2, BUDGETS.index(11), 6, edge=HUGE),
        "budget-268435456-no-outputs": glim_c(3, 4, 2, BUDGETS.index(2**28), 0),
        "budget-2147483647-no-outputs": glim_c(3, 4, 2, BUDGETS.index(2**31 - 1), 0),
        "budget-2147483647-one-output": glim_c(3, 4, 2, BUDGETS.index(2**31 - 1), 1),
    }
    for name, data in cases.items():
        write("glim_c", name, data, under="regressions")
    return len(cases)


# ---- TIFF ---------------------------------------------------------------------------------

TYPES = {  # name: (bits, SampleFormat, struct code)
    "uint8": (8, 1, "B"), "int8": (8, 2, "b"), "uint16": (16, 1, "H"), "int16": (16, 2, "h"),
    "uint32": (32, 1, "I"), "int32": (32, 2, "i"), "float32": (32, 3, "f"),
    "float64": (64, 3, "d"),
}


def sample_values(kind, count):
    bits, fmt, _ = TYPES[kind]
    if fmt == 3:
        return [0.25 * ((7 * j) % 13) - 1.0 for j in range(count)]
    top = 2 ** (bits - (1 if fmt == 2 else 0)) - 1
    low = -top - 1 if fmt == 2 else 0
    return [low + (j * 2654435761) % (top - low + 1) for j in range(count)]


def packbits(data):
    out = bytearray()
    for i in range(0, len(data), 128):
        chunk = data[i:i + 128]
        out.append(len(chunk) - 1)
        out += chunk
    return bytes(out)


def lzw(data):
    """`data` as TIFF LZW: a clear code, the codes, the end code; 9-bit codes throughout, which
    holds while the table stays below 511 codes."""
    table = {bytes([k]): k for k in range(256)}
    codes, string = [256], b""
    for k in data:
        longer = string + bytes([k])
        if longer in table:
            string = longer
            continue
        codes.append(table[string])
        table[longer] = len(table) + 2  # after the clear and end codes
        string = bytes([k])
    codes += [table[string]] if string else []
    codes.append(257)
    assert len(table) + 2 < 511
    bits = "".join(format(c, "09b") for c in codes)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def zstd(data, last=True):
    """`data` as one zstd frame of one raw (stored) block, its size in the frame's header."""
    assert len(data) < 256
    header = struct.pack("<I", 0xFD2FB528) + bytes([0x20, len(data)])  # single segment
    block = struct.pack("<I", len(data) << 3 | int(last))[:3]
    return header + block + data


def flip_last(data):
    """`data` with one bit of its last byte changed (a zlib stream's checksum)."""
    return data[:-1] + bytes([data[-1] ^ 1])


def tiff(pages, order="<", big=False, compression=1, tile=None, planar=1, spp=1,
         kind="uint8", photometric=1, claim=None, subfile=None, stored=None, orientation=None,
         description=None):
    """A TIFF of `pages` pages of (rows, columns); claim=(rows, columns) overrides the header;
    stored(chunks), when given, makes the stored strips or tiles of a page from their samples
    in place of the compression; description (text) goes on the first page."""
    bits, fmt, code = TYPES[kind]
    size = bits // 8
    body = bytearray()
    header_size = 16 if big else 8
    ifds = []
    for index, (rows, columns) in enumerate(pages):
        count = rows * columns * spp
        vals = sample_values(kind, count)
        pixels = struct.pack(order + code * count, *vals)
        planes = [pixels] if planar == 1 or spp == 1 else [
            b"".join(pixels[(k * spp + s) * size:(k * spp + s + 1) * size]
                     for k in range(rows * columns)) for s in range(spp)]
        chunks = []
        for plane in planes:
            per = size * (spp if planar == 1 else 1)
            if tile:
                tw, tl = tile
                for y in range(0, rows, tl):
                    for x in range(0, columns, tw):
                        block = bytearray()
                        for r in range(tl):
                            for c in range(tw):
                                rr, cc = y + r, x + c
                                if rr < rows and cc < columns:
                                    k = rr * columns + cc
                                    block += plane[k * per:(k + 1) * per]
                                else:
                                    block += bytes(per)
                        chunks.append(bytes(block))
            else:
                rps = 2
                for y in range(0, rows, rps):
                    chunks.append(plane[y * columns * per:min(rows, y + rps) * columns * per])
        if stored:
            chunks = stored(chunks)
        elif compression == 8:
            chunks = [zlib.compress(c) for c in chunks]
        elif compression == 32773:
            chunks = [packbits(c) for c in chunks]
        elif compression == 5:
            chunks = [lzw(c) for c in chunks]
        elif compression == 50000:
            chunks = [zstd(c) for c in chunks]
        offsets = []
        for c in chunks:
            offsets.append(header_size + len(body))
            body += c
            if len(body) % 2:
                body.append(0)
        crow, ccol = claim if claim else (rows, columns)
        tags = [(256, 4, [ccol]), (257, 4, [crow]), (258, 3, [bits] * spp), (259, 3, [compression]),
                (262, 3, [photometric]), (277, 3, [spp]), (284, 3, [planar]), (339, 3, [fmt] * spp)]
        if subfile is not None:
            tags.append((254, 4, [subfile[index]]))
        if orientation is not None:
            tags.append((274, 3, [orientation]))
        if description is not None and index == 0:
            tags.append((270, 2, description.encode() + b"\0"))
        if tile:
            tags += [(322, 4, [tile[0]]), (323, 4, [tile[1]]), (324, 16 if big else 4, offsets),
                     (325, 16 if big else 4, [len(c) for c in chunks])]
        else:
            tags += [(273, 16 if big else 4, offsets), (278, 4, [crow if claim else 2]),
                     (279, 16 if big else 4, [len(c) for c in chunks])]
        ifds.append(sorted(tags))
    # Directories after the data.
    data = bytearray(body)
    positions = []
    blobs = []
    at = header_size + len(data)
    for tags in ifds:
        positions.append(at)
        entry = 20 if big else 12
        at += (8 if big else 2) + len(tags) * entry + (8 if big else 4)
        extra = []
        for tag, typ, vals in tags:
            n = len(vals)
            width = {2: 1, 3: 2, 4: 4, 16: 8}[typ]
            if n * width > (8 if big else 4):
                extra.append((tag, at))
                at += n * width
        blobs.append(extra)
    out = bytearray()
    if big:
        out += (b"II" if order == "<" else b"MM") + struct.pack(order + "HHHQ", 43, 8, 0,
                                                                  positions[0])
    else:
        out += (b"II" if order == "<" else b"MM") + struct.pack(order + "HI", 42, positions[0])
    out += data
    for index, tags in enumerate(ifds):
        extra = dict(blobs[index])
        out += struct.pack(order + ("Q" if big else "H"), len(tags))
        tail = bytearray()
        for tag, typ, vals in tags:
            if typ == 2:
                packed = bytes(vals)
            else:
                codechar = {3: "H", 4: "I", 16: "Q"}[typ]
                packed = struct.pack(order + codechar * len(vals), *vals)
            inline = 8 if big else 4
            if tag in extra:
                value = struct.pack(order + ("Q" if big else "I"), extra[tag])
                tail += packed
            else:
                value = packed + bytes(inline - len(packed))
            out += struct.pack(order + ("HHQ" if big else "HHI"), tag, typ, len(vals)) + value
        nxt = positions[index + 1] if index + 1 < len(ifds) else 0
        out += struct.pack(order + ("Q" if big else "I"), nxt)
        out += tail
    return bytes(out)


# ---- PNG ----------------------------------------------------------------------------------

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def png(rows, columns, depth=8, colour=0, interlace=0, palette=None, trns=None, claim=None):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    bits = depth * channels

    def sample(r, c, s):
        return (r * 31 + c * 17 + s * 7) % (2 ** depth if colour != 3 else len(palette) // 3)

    def row_bytes(r, cols):
        bitsout = 0
        acc = 0
        out = bytearray()
        for c in cols:
            for s in range(channels):
                v = sample(r, c, s)
                if depth == 16:
                    out += struct.pack(">H", v)
                elif depth == 8:
                    out.append(v)
                else:
                    acc = (acc << depth) | v
                    bitsout += depth
                    if bitsout == 8:
                        out.append(acc)
                        acc = bitsout = 0
        if bitsout:
            out.append(acc << (8 - bitsout))
        return out

    raw = bytearray()
    if interlace:
        for x0, y0, dx, dy in ADAM7:
            cols = list(range(x0, columns, dx))
            if not cols:
                continue
            for r in range(y0, rows, dy):
                raw += b"\x00" + row_bytes(r, cols)
    else:
        for r in range(rows):
            raw += b"\x00" + row_bytes(r, range(columns))
    crow, ccol = claim if claim else (rows, columns)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", ccol, crow, depth,
                                                            colour, 0, 0, interlace))
    if palette:
        out += chunk(b"PLTE", bytes(palette))
    if trns:
        out += chunk(b"tRNS", bytes(trns))
    out += chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")
    return out


def image_seeds():
    grey, rgb = b"\x00", b"\x01"  # channel -1, channel 0
    seeds = {
        "tiff-uint8": grey + tiff([(5, 7)]),
        "tiff-bigendian-uint16": grey + tiff([(6, 5)], order=">", kind="uint16"),
        "tiff-stack-float32": grey + tiff([(4, 4)] * 3, kind="float32"),
        "tiff-float64-deflate": grey + tiff([(5, 6)], kind="float64", compression=8),
        "tiff-int16-packbits": grey + tiff([(7, 3)], kind="int16", compression=32773),
        "tiff-int8": grey + tiff([(3, 9)], kind="int8"),
        "tiff-uint32-tiled": grey + tiff([(20, 18)], kind="uint32", tile=(16, 16)),
        "tiff-int32-tiled-deflate": grey + tiff([(17, 33)], kind="int32", tile=(16, 16),
                                                compression=8),
        "tiff-rgb-contig": rgb + tiff([(4, 5)], spp=3, photometric=2),
        "tiff-rgb-separate": b"\x03" + tiff([(4, 5)], spp=3, photometric=2, planar=2),
        "tiff-rgb-separate-tiled": rgb + tiff([(18, 17)], spp=3, photometric=2, planar=2,
                                              tile=(16, 16)),
        "tiff-rgb-no-channel": grey + tiff([(4, 5)], spp=3, photometric=2),
        "tiff-bigtiff": grey + tiff([(5, 5), (5, 5)], big=True, kind="uint16"),
        "tiff-preview-page": grey + tiff([(8, 8), (4, 4)], subfile=[0, 1]),
        "tiff-pages-disagree": grey + tiff([(4, 4), (5, 4)]),
        "tiff-deflate-bad-checksum": grey + tiff([(5, 6)], compression=8, stored=lambda cs: [
            flip_last(zlib.compress(c)) if i == 1 else zlib.compress(c)
            for i, c in enumerate(cs)]),
        "tiff-deflate-full-last-strip": grey + tiff([(5, 6)], compression=8, stored=lambda cs: [
            zlib.compress(c + bytes(len(cs[0]) - len(c))) for c in cs]),
        "tiff-strip-stored-short": grey + tiff([(7, 6)], stored=lambda cs: cs[:2] + [cs[2][:-1]]
                                                + cs[3:]),
        "tiff-zstd": grey + tiff([(6, 5)], kind="uint16", compression=50000),
        "tiff-lzw": grey + tiff([(6, 5)], kind="uint16", compression=5),
        "tiff-miniswhite-turned": grey + tiff([(4, 6)], photometric=0, orientation=3),
        "tiff-rgb-shaped-description": rgb + tiff([(4, 5)] * 2, spp=3, photometric=2,
                                                  description='{"shape": [2, 4, 5, 3]}'),
        "tiff-rgb-imagej-channels": rgb + tiff([(4, 5)] * 2, spp=3, photometric=2,
                                               description="ImageJ=1.53t\nimages=2\nchannels=3\n"
                                                           "slices=2\nmode=composite\n"),
        "tiff-rgb-ome-description": rgb + tiff([(4, 5)], spp=3, photometric=2, description=(
            '<?xml version="1.0"?><OME><Image><Pixels SizeC="3"><Channel SamplesPerPixel="3"/>'
            '</Pixels></Image></OME>')),
        "tiff-claims-30000x30000": grey + tiff([(2, 2)], claim=(30000, 30000)),
        "tiff-claims-100000x100000": grey + tiff([(2, 2)], claim=(100000, 100000)),
        "tiff-claims-deflate-20000x20000": grey + tiff([(2, 2)], compression=8,
                                                       claim=(20000, 20000)),
        "tiff-claims-tiled-30000x30000": grey + tiff([(16, 16)], tile=(16, 16),
                                                     claim=(30000, 30000)),
        "png-grey8": grey + png(5, 7),
        "png-grey16": grey + png(6, 3, depth=16),
        "png-grey1": grey + png(9, 11, depth=1),
        "png-grey2": grey + png(4, 5, depth=2),
        "png-grey4": grey + png(3, 3, depth=4),
        "png-interlaced": grey + png(9, 10, interlace=1),
        "png-interlaced16": grey + png(5, 4, depth=16, interlace=1),
        "png-rgb": rgb + png(4, 4, colour=2),
        "png-grey-alpha": b"\x02" + png(4, 6, colour=4),
        "png-rgba16": rgb + png(3, 4, depth=16, colour=6),
        "png-palette-trns": rgb + png(5, 5, colour=3, palette=[0, 0, 0, 255, 0, 0, 0, 255, 0],
                                      trns=[0, 128]),
        "png-claims-40000x40000": grey + png(2, 2, claim=(40000, 40000)),
        "png-claims-30000x30000": grey + png(2, 2, claim=(30000, 30000)),
    }
    whole = seeds["tiff-uint8"]
    seeds["tiff-truncated"] = whole[:len(whole) // 2]
    p = seeds["png-grey8"]
    seeds["png-truncated"] = p[:len(p) - 20]
    seeds["not-an-image"] = b"\x00just some text\n"
    for name, data in seeds.items():
        write("image_readers", name, data)
    return len(seeds)


def overwrite(data, at, count, byte):
    return data[:at] + bytes([byte]) * count + data[at + count:]


def png_crc_flipped(data, kind):
    """`data` with the CRC of its first `kind` chunk changed, its data left whole."""
    at = data.index(kind)
    length = struct.unpack(">I", data[at - 4:at])[0]
    crc = at + 4 + length
    return data[:crc] + bytes([data[crc] ^ 0x55]) + data[crc + 1:]


def image_regressions():
    grey = b"\x00"
    garbage = bytes([0x5A]) * 64
    deflate16 = tiff([(64, 48)], kind="uint16", compression=8)
    png8 = png(30, 20)
    cases = {
        # The strip data follow the 8-byte header; the directory comes after them.
        "tiff-deflate-garbage-over-strips": grey + overwrite(deflate16, 8, 200, 0xA5),
        "tiff-deflate-cut-short": grey + tiff([(6, 5)], compression=8, stored=lambda cs: [
            zlib.compress(c)[:-6] if i == 1 else zlib.compress(c) for i, c in enumerate(cs)]),
        "tiff-deflate-decodes-short": grey + tiff([(6, 5)], compression=8, stored=lambda cs: [
            zlib.compress(c[:-3]) if i == 0 else zlib.compress(c) for i, c in enumerate(cs)]),
        "tiff-deflate-longer-than-strip": grey + tiff([(6, 5)], compression=8, stored=lambda cs: [
            zlib.compress(c + bytes(range(40))) for c in cs]),
        "tiff-tiled-deflate-bad-checksum": grey + tiff([(20, 18)], kind="uint16", tile=(16, 16),
                                                      compression=8, stored=lambda cs: [
            flip_last(zlib.compress(c)) if i == 2 else zlib.compress(c)
            for i, c in enumerate(cs)]),
        # A literal run claiming 10 bytes past the strip's end, its data filling the strip.
        "tiff-packbits-run-past-strip": grey + tiff([(6, 5)], compression=32773, stored=lambda cs: [
            bytes([len(c) + 9]) + c if i == 1 else packbits(c) for i, c in enumerate(cs)]),
        "tiff-packbits-longer-than-strip": grey + tiff([(6, 5)], compression=32773,
                                                       stored=lambda cs: [
            packbits(c) + b"\xf7\x01" for c in cs]),
        "tiff-lzw-longer-than-strip": grey + tiff([(6, 5)], compression=5, stored=lambda cs: [
            lzw(c + c) for c in cs]),
        "tiff-zstd-bytes-after-frame": grey + tiff([(6, 5)], compression=50000, stored=lambda cs: [
            zstd(c) + b"\x01\x02\x03" if i == 2 else zstd(c) for i, c in enumerate(cs)]),
        "tiff-zstd-last-block-unmarked": grey + tiff([(6, 5)], compression=50000,
                                                     stored=lambda cs: [
            zstd(c, last=i != 0) for i, c in enumerate(cs)]),
        "tiff-stack-strip-stored-short": grey + tiff([(6, 4)] * 3, kind="uint16",
                                                     stored=lambda cs: cs[:-1] + [cs[-1][:-2]]),
        "tiff-claims-30000x30000-deflate-garbage": grey + tiff(
            [(2, 2)], compression=8, claim=(30000, 30000), stored=lambda cs: [garbage]),
        "tiff-claims-30000x30000-uncompressed-4-bytes": grey + tiff(
            [(2, 2)], claim=(30000, 30000), stored=lambda cs: [bytes([0x5A]) * 4]),
        "png-claims-30000x30000-garbage-idat": grey + b"\x89PNG\r\n\x1a\n" + chunk(
            b"IHDR", struct.pack(">IIBBBBB", 30000, 30000, 8, 0, 0, 0, 0)) + chunk(
            b"IDAT", b"\x78\x9c\x01\x02\x03\x04\x05\x06") + chunk(b"IEND", b""),
        "png-idat-crc-mismatch": grey + png_crc_flipped(png8, b"IDAT"),
        "png-cut-inside-idat": grey + png8[:len(png8) * 2 // 3],
    }
    for name, data in cases.items():
        write("image_readers", name, data, under="regressions")
    return len(cases)

# ---- filter descriptions ------------------------------------------------------------------

def grid_profile(scale=1.0, falloff=40.0):
    """20 values of a profile on the grid of filters/filters.h, times `scale`, as text."""
    freqs = [0.0] + [0.5 * 2.0 ** (-(19 - j) / 2) for j in range(1, 20)]
    return "/".join(repr(scale / (1.0 + falloff * f)) for f in freqs)


def description(rows, columns, lines, pattern=None):
    """The bytes of one input: the grid, the descriptions a line, then a zero byte and the
    pattern file's bytes when given (fuzz/filter_description_input.h)."""
    out = bytes([rows - 1, columns - 1]) + "\n".join(lines).encode()
    if pattern is not None:
        out += b"\0" + pattern
    return out


ALONG = grid_profile()
ACROSS = "/".join(["1"] + ["0"] * 19)
# What `glim model` prints: a stripe family as a profile, a peak as a gabor, offset columns as a
# full-length line with the absolute penalty.
MODEL_LINES = [
    "profile:angle=-3.5,along=%s,across=%s,alpha=0.0123,penalty=2" % (ALONG, grid_profile(1, 900)),
    "gabor:angle=-26.565051,period=8.944272,width=7.04,length=7.04,alpha=3.2,penalty=2",
    "line:angle=0,width=0.5,length=512,alpha=40000,penalty=1",
    "line:angle=90,width=0.5,length=384,alpha=31000,penalty=1",
]
# `glim model examples/striped_sample.png`, as printed.
SAMPLE_MODEL = [
    "profile:angle=0.346,along=0.855/0.855/0.855/0.855/0.855/0.855/0.855/0.855/0.855/0.855/"
    "0.855/0.855/0.654/0.0486/0.671/0.761/0.934/1/0.994/0.855,across=1/0.174/0.136/0.104/0.179/"
    "0.21/0.107/0.122/0.0783/0.0717/0.014/0.00252/0.00444/0/0/0/0/0/0/0,alpha=111,penalty=2",
    "dirac:alpha=568,penalty=2",
]


def filter_description_seeds():
    pattern3 = tiff([(3, 3)], kind="float64")
    seeds = {
        "dirac": description(8, 8, ["dirac"]),
        "dirac-options": description(5, 9, ["dirac:alpha=100,penalty=abs", "dirac:penalty=3",
                                            "dirac:penalty=absolute", "dirac:penalty=bound",
                                            "dirac:penalty=quadratic", "dirac:penalty=1"]),
        "line-defaults": description(16, 16, ["line"]),
        "line-every-key": description(12, 17, ["line:angle=20,width=2,length=60,alpha=10,"
                                               "penalty=1"]),
        "line-default-set": description(32, 32, ["line:angle=0,width=0.5,length=4,alpha=300",
                                                 "line:angle=0,width=0.5,length=23,alpha=900",
                                                 "line:angle=0,width=0.7,length=128,alpha=500",
                                                 "dirac:alpha=100"]),
        "line-extreme-sizes": description(7, 13, ["line:width=5e-324,length=1e308",
                                                  "line:width=1e308,length=5e-324",
                                                  "line:angle=45,width=1e-300,length=1e300"]),
        "gabor-defaults": description(16, 16, ["gabor"]),
        "gabor-every-key": description(20, 24, ["gabor:angle=-12.4,period=160,width=32,"
                                                "length=64,alpha=1e-300,penalty=1"]),
        "gabor-extreme-periods": description(9, 9, ["gabor:period=5e-324", "gabor:period=1e308",
                                                    "gabor:angle=90,period=2,width=1e-300"]),
        "angles": description(11, 14, ["line:angle=-90", "gabor:angle=225", "line:angle=1e-300",
                                       "gabor:angle=-0", "line:angle=180", "profile:angle=-180"]),
        "profile-default": description(16, 16, ["profile"]),
        "profile-every-key": description(15, 22, ["profile:angle=12.5,along=%s,across=%s,"
                                                  "alpha=0.3,penalty=3" % (ALONG, ACROSS)]),
        "profile-on-one-pixel": description(1, 1, ["profile:along=%s" % ALONG]),
        "profile-one-row": description(1, 32, ["profile:angle=90,across=%s" % grid_profile(2)]),
        "profile-squares-underflow": description(2, 2, [
            "profile:along=1e-320/" + "1/" * 18 + "1e-320"]),
        # A B once overflowed to infinity or underflowed to 0, refused as powerless.
        "profile-huge-values": description(12, 12, ["profile:along=%s,across=%s" % (
            grid_profile(1e200), grid_profile(1e200, 900))]),
        "profile-tiny-values": description(12, 12, ["profile:along=%s,across=%s" % (
            grid_profile(1e-200), grid_profile(1e-200, 900))]),
        "model-lines": description(24, 32, MODEL_LINES),
        "model-of-the-sample": description(32, 27, SAMPLE_MODEL),
        "file-pattern": description(8, 9, ["file:path=p.tif", "file:path=p.tif,alpha=4,"
                                           "penalty=2"], pattern3),
        "file-pattern-png": description(6, 6, ["file:path=p.png"], png(3, 5)),
        "file-pattern-larger": description(2, 2, ["file:path=p.tif"], pattern3),
        "file-pattern-empty": description(4, 4, ["file:path=p.tif"], b""),
        "file-pattern-not-an-image": description(4, 4, ["file:path=p.tif"], b"text"),
        "refused": description(4, 4, ["", "lin", "line:", "line:angle", "line:=3",
                                      "line:angle=x", "line:width=0", "line:length=-1",
                                      "gabor:period=nan", "dirac:angle=3"]),
        "refused-profiles": description(4, 4, ["profile:along=1/2/3",
                                               "profile:across=" + "/".join(["0"] * 20),
                                               "profile:along=1//1", "profile:period=3",
                                               "file:path=", "file"]),
    }
    for name, data in seeds.items():
        write("filter_descriptions", name, data)
    return len(seeds)


def filter_description_regressions():
    huge = [repr(6e307), repr(-6e307), "1.7976931348623157e308", "-1.7976931348623157e308"]
    cases = {
        # The profile's frequencies were NaN at angles whose radians overflow: an index far
        # outside its grid.
        "profile-huge-angles": description(16, 16, ["profile:angle=" + a for a in huge]),
        "line-gabor-huge-angles": description(16, 16, ["line:angle=" + a for a in huge] +
                                              ["gabor:angle=" + a for a in huge]),
        # The sum of squares of A B overflowed: a filter of zeros.
        "profile-sum-overflow": description(12, 12, ["profile:along=%s,across=%s" % (
            grid_profile(1e154), grid_profile(1e154, 900))]),
        # A sum of squares below the smallest normal double: a filter of the wrong norm.
        "file-pattern-tiny-values": description(4, 4, ["file:path=p.tif"], tiff(
            [(2, 2)], kind="float64", stored=lambda cs: [struct.pack("<4d", *[3e-162] * 4)])),
    }
    for name, data in cases.items():
        write("filter_descriptions", name, data, under="regressions")
    return len(cases)


if __name__ == "__main__":
    print("glim_c seeds:", glim_c_seeds())
    print("image_readers seeds:", image_seeds())
    print("glim_c regressions:", glim_c_regressions())
    print("image_readers regressions:", image_regressions())
    print("filter_descriptions seeds:", filter_description_seeds())
    print("filter_descriptions regressions:", filter_description_regressions())
