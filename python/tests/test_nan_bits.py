"""A NaN pixel is missing data, and comes back bit for bit - signalling or quiet, its sign and
its payload - from the glim tool (TIFF in, TIFF out), glim.destripe and Octave's glim_destripe,
for float32 images as for float64 ones; the rest of the image is restored.

The tool is $GLIM_TOOL and Octave as in test_octave; each is skipped when missing."""

import pathlib
import subprocess

import numpy as np
import pytest

import glim
from support import striped_scene
from test_octave import octave_setup
from test_parity import tool_path

HELPERS = pathlib.Path(__file__).resolve().parents[2] / "octave"  # glim_destripe

# The NaNs of each type, by their bits: signalling with the smallest payload and its negative,
# quiet with a payload, the negative default NaN; float64 signalling and quiet with payloads.
NANS = {
    np.float32: [0x7F800001, 0xFF800001, 0x7FC12345, 0xFFC00000],
    np.float64: [0x7FF0000000000123, 0xFFF4000000000001, 0x7FF8000000ABCDEF],
}
ROWS, COLUMNS = 40, 48
HOLE = (slice(8, 20), slice(12, 30))


def bits_type(dtype):
    return np.dtype(f"u{np.dtype(dtype).itemsize}")


def image_with_nans(dtype):
    """A striped scene of `dtype` whose HOLE holds the NaNs of NANS[dtype] in turn."""
    _, noisy = striped_scene(np.random.default_rng(5), ROWS, COLUMNS)
    image = (noisy * 3000.0).astype(dtype)
    bits = image.view(bits_type(dtype))
    hole = bits[HOLE]
    patterns = np.array(NANS[dtype], dtype=bits_type(dtype))
    hole[...] = np.resize(patterns, hole.shape)
    return image


def destripe_in_python(image, tmp_path):
    return glim.destripe(image, "auto", max_iterations=20)


def destripe_with_the_tool(image, tmp_path):
    tifffile = pytest.importorskip("tifffile")
    tool = tool_path()
    tifffile.imwrite(tmp_path / "in.tif", image)
    run = subprocess.run([tool, "denoise", "-q", "--iterations", "20", str(tmp_path / "in.tif"),
                          "-o", str(tmp_path / "out.tif")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return tifffile.imread(tmp_path / "out.tif")


def destripe_in_octave(image, tmp_path):
    cli, module_dir = octave_setup()
    bits = bits_type(image.dtype)
    word = f"uint{8 * bits.itemsize}"
    kind = "single" if image.dtype == np.float32 else "double"
    image.view(bits).reshape(-1, order="F").tofile(tmp_path / "in.bin")
    (tmp_path / "run.m").write_text(f"""
addpath('{module_dir}'); addpath('{HELPERS}');
fid = fopen('in.bin', 'r'); b = fread(fid, Inf, '{word}=>{word}'); fclose(fid);
restored = glim_destripe(reshape(typecast(b, '{kind}'), {ROWS}, {COLUMNS}), 'auto', ...
                         struct('maxIterations', 20));
assert(isa(restored, '{kind}'));
fid = fopen('out.bin', 'w'); fwrite(fid, typecast(restored(:), '{word}'), '{word}'); fclose(fid);
""")
    run = subprocess.run([cli, "--no-gui", "--norc", "--no-window-system", "-q", "run.m"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    out = np.fromfile(tmp_path / "out.bin", dtype=bits).reshape((ROWS, COLUMNS), order="F")
    return out.view(image.dtype)


FRONT_ENDS = {"python": destripe_in_python, "tool": destripe_with_the_tool,
              "octave": destripe_in_octave}


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["float32", "float64"])
@pytest.mark.parametrize("front_end", list(FRONT_ENDS))
def test_nan_pixels_come_back_bit_for_bit(front_end, dtype, tmp_path):
    image = image_with_nans(dtype)
    before = image.copy()
    restored = FRONT_ENDS[front_end](image, tmp_path)
    assert restored.dtype == image.dtype and restored.shape == image.shape
    bits = bits_type(dtype)
    assert np.array_equal(image.view(bits), before.view(bits))  # the input is left as it was
    got, expected = restored[HOLE].view(bits), image[HOLE].view(bits)
    wrong = [f"{e:#x} came back {g:#x}" for e, g in zip(expected.ravel(), got.ravel()) if e != g]
    assert not wrong, f"{len(wrong)} NaN pixels changed: " + ", ".join(sorted(set(wrong)))
    data = np.ones(image.shape, bool)
    data[HOLE] = False
    assert np.all(np.isfinite(restored[data]))
    assert np.any(restored[data] != image[data])
