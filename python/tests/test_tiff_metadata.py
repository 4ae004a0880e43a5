"""The glim tool's TIFF output: the input's compression by default or the one asked for, and the
input's description (ImageJ hyperstack, OME-XML), resolution, page layout, Photometric MinIsWhite,
Orientation and GeoTIFF tags kept; one channel of a colour image described as the grey image it
is. Run by
ctest, which sets $GLIM_TOOL; skipped without it."""

import os
import subprocess

import numpy as np
import pytest

tifffile = pytest.importorskip("tifffile")

COMPRESSION = tifffile.COMPRESSION
PREDICTOR = tifffile.PREDICTOR


def tool():
    path = os.environ.get("GLIM_TOOL")
    if not path:
        pytest.skip("GLIM_TOOL is not set")
    return path


def run(*arguments):
    return subprocess.run([tool(), "denoise", "-q", *map(str, arguments)],
                          capture_output=True, text=True)


def restore(source, target, *arguments):
    done = run(source, "-o", target, *arguments)
    assert done.returncode == 0, done.stderr
    return target


def stack(dtype, shape):
    rng = np.random.default_rng(3)
    values = 1000 + 200 * rng.random(shape)
    values += 50 * np.sin(np.arange(shape[-1]) / 2)  # vertical stripes
    return values.astype(dtype)


# How the input is written: by tifffile (None: uncompressed, "zlib", "zlib+predictor") or, for
# what tifffile cannot write without imagecodecs, by glim from an uncompressed or deflate input
# ("lzw", "floating-point").
@pytest.mark.parametrize("dtype, written, options, compression, predictor", [
    ("uint16", "zlib", [], COMPRESSION.ADOBE_DEFLATE, PREDICTOR.NONE),
    ("uint16", "zlib+predictor", [], COMPRESSION.ADOBE_DEFLATE, PREDICTOR.HORIZONTAL),
    ("uint16", "zlib+predictor", ["--compression", "lzw"], COMPRESSION.LZW, PREDICTOR.HORIZONTAL),
    ("uint16", "zlib+predictor", ["--predictor", "none"], COMPRESSION.ADOBE_DEFLATE,
     PREDICTOR.NONE),
    ("uint16", "zlib+predictor", ["--predictor", "input"], COMPRESSION.ADOBE_DEFLATE,
     PREDICTOR.HORIZONTAL),
    ("uint16", "lzw", [], COMPRESSION.LZW, PREDICTOR.NONE),
    ("uint16", "zlib", ["--compression", "none"], COMPRESSION.NONE, PREDICTOR.NONE),
    ("uint16", None, ["--compression", "lzw"], COMPRESSION.LZW, PREDICTOR.NONE),
    ("uint16", None, ["--compression", "lzw", "--predictor", "horizontal"], COMPRESSION.LZW,
     PREDICTOR.HORIZONTAL),
    ("uint8", "zlib", ["--predictor", "horizontal"], COMPRESSION.ADOBE_DEFLATE,
     PREDICTOR.HORIZONTAL),
    ("uint16", "zlib+predictor", ["--compression", "none", "--predictor", "horizontal"],
     COMPRESSION.NONE, PREDICTOR.NONE),
    ("float32", "lzw", [], COMPRESSION.LZW, PREDICTOR.NONE),
    ("float32", None, ["--compression", "deflate"], COMPRESSION.ADOBE_DEFLATE, PREDICTOR.NONE),
    ("float32", "zlib", ["--predictor", "horizontal"], COMPRESSION.ADOBE_DEFLATE,
     PREDICTOR.FLOATINGPOINT),
    ("float32", "floating-point", [], COMPRESSION.ADOBE_DEFLATE, PREDICTOR.FLOATINGPOINT),
    ("float32", "floating-point", ["--predictor", "none"], COMPRESSION.ADOBE_DEFLATE,
     PREDICTOR.NONE),
])
def test_compression_and_predictor_are_the_inputs_or_the_ones_asked(tmp_path, dtype, written,
                                                                    options, compression,
                                                                    predictor):
    source = tmp_path / "in.tif"
    tifffile.imwrite(source, stack(dtype, (3, 24, 20)), photometric="minisblack",
                     compression="zlib" if written and written.startswith("zlib") else None,
                     predictor=written == "zlib+predictor")
    if written == "lzw":
        source = restore(source, tmp_path / "lzw.tif", "--compression", "lzw")
    if written == "floating-point":
        source = restore(source, tmp_path / "fp.tif", "--compression", "deflate",
                         "--predictor", "horizontal")
    plain = restore(source, tmp_path / "plain.tif", "--compression", "none")
    out = restore(source, tmp_path / "out.tif", *options)
    with tifffile.TiffFile(out) as tif:
        assert len(tif.pages) == 3
        for page in tif.pages:
            assert page.compression == compression
            assert page.predictor == predictor
        # Without imagecodecs tifffile decodes deflate, with the horizontal predictor or none,
        # and not the floating-point predictor; the others round trip through glim's reader in
        # tests/test_io.cpp.
        if compression == COMPRESSION.ADOBE_DEFLATE and predictor != PREDICTOR.FLOATINGPOINT:
            data = tif.asarray()
            assert np.array_equal(data, tifffile.imread(plain))
            assert data.dtype == np.dtype(dtype)


def tags(page):
    return (page.description, page.tags["XResolution"].value, page.tags["YResolution"].value,
            page.tags["ResolutionUnit"].value)


@pytest.mark.parametrize("layout", ["imagej", "ome"])
def test_description_resolution_and_axes_are_kept(tmp_path, layout):
    source = tmp_path / "in.tif"
    if layout == "imagej":
        data = stack("uint16", (2, 3, 16, 20))
        tifffile.imwrite(source, data, imagej=True, resolution=(2.0, 4.0),
                         metadata={"axes": "TZYX", "spacing": 0.5, "unit": "um"},
                         compression="zlib")
    else:
        data = stack("uint16", (4, 16, 20))
        tifffile.imwrite(source, data, ome=True, resolution=(2.0, 4.0),
                         resolutionunit="CENTIMETER", metadata={"axes": "ZYX"})
    out = restore(source, tmp_path / "out.tif")
    with tifffile.TiffFile(source) as a, tifffile.TiffFile(out) as b:
        assert (b.is_imagej, b.is_ome) == (a.is_imagej, a.is_ome)
        assert b.series[0].axes == a.series[0].axes
        assert b.series[0].shape == a.series[0].shape == data.shape
        assert tags(b.pages[0]) == tags(a.pages[0])
        assert len(b.pages) == len(a.pages)
        resolution = tags(a.pages[0])[1:]
    with tifffile.TiffFile(out) as b:
        b.pages.useframes = False  # every page's own tags
        for page in b.pages[1:]:
            assert tags(page)[1:] == resolution


def grey_run(tmp_path, data, *arguments):
    """glim's output for `data` written as a plain grey stack: what a channel must come to."""
    tifffile.imwrite(tmp_path / "grey.tif", data, photometric="minisblack", metadata=None)
    return tifffile.imread(restore(tmp_path / "grey.tif", tmp_path / "grey-out.tif", *arguments))


@pytest.mark.parametrize("layout, axes", [
    ("shaped", "YX"), ("shaped-stack", "ZYX"), ("shaped-separate", "ZYX"),
    ("imagej", "ZYX"), ("imagej-channels", "ZYX"),
    ("ome", "IYX"),  # OME-XML is dropped: a plain stack of pages
])
def test_one_channel_of_colour_reads_back_as_its_grey(tmp_path, layout, axes):
    source = tmp_path / "in.tif"
    if layout == "shaped":
        data = stack("uint16", (24, 20, 3))
        tifffile.imwrite(source, data, photometric="rgb")
    elif layout == "shaped-separate":
        data = np.moveaxis(stack("uint16", (2, 3, 24, 20)), 1, -1)
        tifffile.imwrite(source, np.moveaxis(data, -1, 1), photometric="rgb",
                         planarconfig="separate", metadata={"axes": "ZSYX"})
    elif layout.startswith("imagej"):
        data = stack("uint8", (3, 24, 20, 3))
        if layout == "imagej":
            tifffile.imwrite(source, data, imagej=True, metadata={"axes": "ZYXS"})
        else:  # the samples declared as channels, as some writers do
            tifffile.imwrite(source, data, photometric="rgb", metadata=None,
                             description="ImageJ=1.53t\nimages=3\nchannels=3\nslices=3\n"
                                         "hyperstack=true\nmode=composite\n")
    else:
        data = stack("uint16", (3, 24, 20, 3))
        tifffile.imwrite(source, data, photometric="rgb", metadata={"axes": "ZYXS"},
                         ome=layout == "ome")
    out = restore(source, tmp_path / "out.tif", "--channel", 1)
    with tifffile.TiffFile(out) as tif:
        series = tif.series[0]
        assert series.axes == axes
        assert series.shape == data.shape[:-1]
        assert (tif.is_imagej, tif.is_ome) == (layout.startswith("imagej"), False)
        assert np.array_equal(tif.asarray(), grey_run(tmp_path, data[..., 1]))


@pytest.mark.parametrize("photometric, orientation", [
    ("miniswhite", 1), ("minisblack", 3), ("miniswhite", 6),
])
def test_min_is_white_and_orientation_are_kept(tmp_path, photometric, orientation):
    source = tmp_path / "in.tif"
    data = stack("uint16", (24, 20))
    tifffile.imwrite(source, data, photometric=photometric,
                     extratags=[(274, "H", 1, orientation, True)])
    out = restore(source, tmp_path / "out.tif")
    again = restore(out, tmp_path / "again.tif", "--filter", "dirac")  # glim reading its own
    for path in (out, again):
        with tifffile.TiffFile(path) as tif:
            page = tif.pages[0]
            assert page.photometric == tifffile.PHOTOMETRIC[photometric.upper()]
            assert page.tags["Orientation"].value == orientation
    # The samples as stored, the same as those of a MinIsBlack, unturned input.
    assert np.array_equal(tifffile.imread(out), grey_run(tmp_path, data))
    assert np.array_equal(tifffile.imread(again),
                          tifffile.imread(restore(tmp_path / "grey-out.tif",
                                                  tmp_path / "grey-again.tif",
                                                  "--filter", "dirac")))


GEO_TAGS = {  # GeoTIFF's pixel scale, tie point, geokeys and their text; GDAL's nodata value
    33550: (30.0, 30.0, 0.0),
    33922: (0.0, 0.0, 0.0, 500000.0, 4000000.0, 0.0),
    34735: (1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633),
    34737: "WGS 84 / UTM zone 33N|",
    42113: "-9999",
}


@pytest.mark.parametrize("byteorder, shape, arguments", [
    ("<", (2, 24, 20), []), (">", (24, 20), []), ("<", (24, 20, 3), ["--channel", 2]),
])
def test_where_the_image_lies_on_the_ground_is_kept(tmp_path, byteorder, shape, arguments):
    source = tmp_path / "in.tif"
    kinds = {33550: "d", 33922: "d", 34735: "H", 34737: "s", 42113: "s"}
    tifffile.imwrite(source, stack("uint16", shape), byteorder=byteorder,
                     photometric="rgb" if shape[-1] == 3 else "minisblack",
                     extratags=[(code, kinds[code], 0 if kinds[code] == "s" else len(value), value,
                                 True) for code, value in GEO_TAGS.items()])
    out = restore(source, tmp_path / "out.tif", *arguments)
    with tifffile.TiffFile(out) as tif:
        tif.pages.useframes = False  # every page's own tags
        for page in tif.pages:
            assert {code: page.tags[code].value for code in GEO_TAGS} == GEO_TAGS


def test_a_png_output_names_what_it_cannot_keep(tmp_path):
    source = tmp_path / "in.tif"
    tifffile.imwrite(source, stack("uint16", (24, 20)), photometric="miniswhite",
                     extratags=[(274, "H", 1, 3, True)])
    out = tmp_path / "out.png"
    done = subprocess.run([tool(), "denoise", source, "-o", out], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (f"{out}: the input's samples count up from white, which a PNG cannot say: it shows "
            "them inverted; write a .tif file to keep it") in done.stderr
    assert (f"{out}: the input is shown turned or flipped (Orientation 3), which a PNG cannot "
            "say: it shows the rows as stored; write a .tif file to keep it") in done.stderr


@pytest.mark.parametrize("arguments, message", [
    (["--compression", "jpeg"], "--compression: jpeg not in {none,deflate,lzw,zstd}"),
    (["--predictor", "floating-point"],
     "--predictor: floating-point not in {none,horizontal,input}"),
])
def test_refusals(tmp_path, arguments, message):
    source = tmp_path / "in.tif"
    tifffile.imwrite(source, stack("uint16", (16, 20)))
    done = run(source, "-o", tmp_path / "out.tif", *arguments)
    assert done.returncode != 0
    assert message in done.stderr
    assert not (tmp_path / "out.tif").exists()


def test_compression_of_a_png_output_is_named_not_silently_dropped(tmp_path):
    source = tmp_path / "in.tif"
    tifffile.imwrite(source, stack("uint16", (16, 20)))
    out = tmp_path / "out.png"
    done = subprocess.run([tool(), "denoise", source, "-o", out, "--compression", "lzw"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert f"{out}: --compression is for TIFF outputs; a PNG is always deflate-compressed" \
        in done.stderr
    assert out.exists()


# A predictor the output cannot take is named, and the output written without it.
@pytest.mark.parametrize("output, options, note", [
    ("out.png", ["--predictor", "horizontal"],
     "out.png: --predictor is for TIFF outputs; a PNG has row filters of its own"),
    ("out.png", ["--predictor", "input"],
     "out.png: --predictor is for TIFF outputs; a PNG has row filters of its own"),
    ("out.tif", ["--predictor", "horizontal"],
     "out.tif: --predictor horizontal is for compressed TIFF outputs; this one is uncompressed "
     "(see --compression)"),
    ("out.tif", ["--predictor", "horizontal", "--compression", "none"],
     "out.tif: --predictor horizontal is for compressed TIFF outputs; this one is uncompressed "
     "(see --compression)"),
    ("out.tif", ["--predictor", "none"], None),
    ("out.tif", ["--predictor", "horizontal", "--compression", "lzw"], None),
])
def test_a_predictor_the_output_cannot_take_is_named(tmp_path, output, options, note):
    source = tmp_path / "in.tif"
    tifffile.imwrite(source, stack("uint16", (16, 20)))  # uncompressed
    out = tmp_path / output
    done = subprocess.run([tool(), "denoise", source, "-o", out, *options],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert out.exists()
    if note is None:
        assert "--predictor" not in done.stderr
    else:
        assert f"{tmp_path}/{note}" in done.stderr
    quiet = run(source, "-o", out, *options)  # -q: no note
    assert quiet.returncode == 0 and "--predictor" not in quiet.stderr
