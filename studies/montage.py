#!/usr/bin/python3
"""Contact sheet of TIFF images as an 8-bit grey PNG (no imaging library needed), for eyeballing
the test set and restorations.

    /usr/bin/python3 studies/montage.py OUT.png --cols 6 A.tif B.tif ...

Each tile is scaled on its own from its 0.1 to 99.9 percentile to 0..255.
"""

import argparse
import struct
import zlib

import numpy as np
import tifffile


def write_png(path, grey):
    """8-bit greyscale PNG, filter type 0 on every row."""
    grey = np.ascontiguousarray(grey, dtype=np.uint8)
    h, w = grey.shape
    raw = b"".join(b"\x00" + grey[r].tobytes() for r in range(h))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def to_u8(img):
    lo, hi = np.percentile(img, [0.1, 99.9])
    return np.clip((img - lo) / max(hi - lo, 1e-12) * 255.0, 0, 255).astype(np.uint8)


def montage(paths, cols, gap=4):
    tiles = [to_u8(tifffile.imread(p).astype(np.float64)) for p in paths]
    h = max(t.shape[0] for t in tiles)
    w = max(t.shape[1] for t in tiles)
    rows = (len(tiles) + cols - 1) // cols
    sheet = np.full((rows * (h + gap) - gap, cols * (w + gap) - gap), 255, np.uint8)
    for i, t in enumerate(tiles):
        r, c = divmod(i, cols)
        sheet[r * (h + gap) : r * (h + gap) + t.shape[0], c * (w + gap) : c * (w + gap) + t.shape[1]] = t
    return sheet


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("images", nargs="+")
    ap.add_argument("--cols", type=int, default=6)
    args = ap.parse_args()
    write_png(args.out, montage(args.images, args.cols))


if __name__ == "__main__":
    main()
