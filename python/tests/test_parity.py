"""One restoration, three front ends: the glim tool, glim.destripe and Octave's glim_destripe run
the same slice restoration, so the same uint16 image and options give the same output bytes.

The tool is $GLIM_TOOL (ctest sets it); Octave as in test_octave. Skipped when either is missing
and not required."""

import os
import pathlib
import subprocess

import numpy as np
import pytest
import tifffile

import glim
from support import same_bits
from test_octave import octave_setup

HELPERS = pathlib.Path(__file__).resolve().parents[2] / "octave"  # glim_destripe, glim_filters

# (the tool's --filter texts, the same filters as glim_destripe descriptions, options as the
# tool's flags, as glim.destripe's keywords and as glim_destripe's options struct)
CASES = [
    ([], "[]", [], {}, "struct()"),
    (["line:angle=5,length=40", "dirac"],
     "{struct('kind', 'line', 'angle', 5, 'length', 40), struct('kind', 'dirac')}",
     ["--iterations", "61", "--epsilon", "0.01", "--precision", "0", "--bound", "0.5"],
     dict(max_iterations=61, epsilon=0.01, precision=0.0, bound=0.5),
     "struct('maxIterations', 61, 'epsilon', 0.01, 'precision', 0, 'bound', 0.5)"),
    (["gabor:angle=90,period=6", "dirac:alpha=50,penalty=1"],
     "{struct('kind', 'gabor', 'angle', 90, 'period', 6), "
     "struct('kind', 'dirac', 'alpha', 50, 'penalty', 1)}",
     ["--scale", "3000", "--iterations", "40"], dict(scale=3000.0, max_iterations=40),
     "struct('scale', 3000, 'maxIterations', 40)"),
    (["line:angle=5,length=40", "dirac"],
     "{struct('kind', 'line', 'angle', 5, 'length', 40), struct('kind', 'dirac')}",
     ["--keep-white-noise"], dict(keep_white_noise=True), "struct('keepWhiteNoise', true)"),
    (["line:angle=5,length=40", "dirac"],
     "{struct('kind', 'line', 'angle', 5, 'length', 40), struct('kind', 'dirac')}",
     ["--keep-white-noise", "--method", "primal-dual", "--iterations", "61"],
     dict(keep_white_noise=True, method="primal-dual", max_iterations=61),
     "struct('keepWhiteNoise', true, 'method', 'primal-dual', 'maxIterations', 61)"),
]


def striped_uint16(rows=40, columns=56):
    """A shaded scene in 500 .. 3500 with a random offset per column and a little white noise,
    rounded to uint16; some pixels clipped at 0 and 65535 so that rounding and clipping count."""
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:rows, 0:columns]
    scene = 500 + 3000 * (y / rows) * (0.5 + 0.5 * np.sin(x / 7))
    noisy = scene + 150 * rng.standard_normal(columns)[None, :] + 20 * rng.standard_normal(
        (rows, columns))
    noisy[3, 4], noisy[20, 30] = -100, 70000
    return np.clip(np.round(noisy), 0, 65535).astype(np.uint16)


def tool_path():
    tool = os.environ.get("GLIM_TOOL")
    if not tool:
        pytest.skip("GLIM_TOOL does not name the glim tool")
    return tool


@pytest.mark.parametrize("case", range(len(CASES)))
def test_the_tool_python_and_octave_write_the_same_bytes(tmp_path, case):
    tool = tool_path()
    cli, module_dir = octave_setup()
    texts, descriptions, flags, keywords, options = CASES[case]
    image = striped_uint16()

    source, restored_by_tool = tmp_path / "in.tif", tmp_path / "out.tif"
    tifffile.imwrite(source, image)
    command = [tool, "denoise", "-q", str(source), "-o", str(restored_by_tool)] + flags
    for t in texts:
        command += ["--filter", t]
    run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    by_tool = tifffile.imread(restored_by_tool)

    by_python = glim.destripe(image, texts or None, console=lambda line: None, **keywords)

    raw_in, raw_out = tmp_path / "in.u16", tmp_path / "out.u16"
    image.reshape(-1, order="F").tofile(raw_in)
    script = f"""
addpath('{module_dir}'); addpath('{HELPERS}');
fid = fopen('{raw_in}', 'r'); u = fread(fid, Inf, 'uint16=>uint16'); fclose(fid);
u = reshape(u, {image.shape[0]}, {image.shape[1]});
r = glim_destripe(u, {descriptions}, {options});
if ~isa(r, 'uint16'), error('glim_destripe returned %s', class(r)); end
fid = fopen('{raw_out}', 'w'); fwrite(fid, r(:), 'uint16'); fclose(fid);
"""
    run = subprocess.run([cli, "--no-gui", "--norc", "-q", "--eval", script],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    by_octave = np.fromfile(raw_out, dtype=np.uint16).reshape(image.shape, order="F")

    assert by_tool.dtype == np.uint16 and by_python.dtype == np.uint16
    changed = np.count_nonzero(by_python != image)
    assert changed > image.size // 2, f"the restoration changed only {changed} pixels"
    assert same_bits(by_tool, by_python), "the tool and Python differ"
    assert same_bits(by_octave, by_python), "Octave and Python differ"


def test_the_defaults_are_the_same_in_python_and_octave(tmp_path):
    """glim.DEFAULTS and glim_filter('defaults') come from one table: every option has the same
    default under its two names, and a filter given with only its kind gets the same values."""
    cli, module_dir = octave_setup()
    pairs = dict(epsilon="epsilon", max_iterations="maxIterations", precision="precision",
                 bound="bound", scale="scale", engine="engine", method="method",
                 threads="threads", filters="filters", model_slices="modelSlices",
                 keep_white_noise="keepWhiteNoise",
                 line_width="lineWidth", line_length="lineLength", line_alpha="lineAlpha",
                 dirac_alpha="diracAlpha", gabor_width="gaborWidth", gabor_length="gaborLength",
                 gabor_period="gaborPeriod", gabor_alpha="gaborAlpha")
    out = tmp_path / "defaults.txt"
    lines = "; ".join(
        f"v = d.{o}; if ischar(v), fprintf(fid, '%s\\n', v); else, fprintf(fid, '%.17g\\n', v); end"
        for o in pairs.values())
    script = (f"addpath('{module_dir}'); d = glim_filter('defaults'); fid = fopen('{out}', 'w'); "
              f"{lines}; fclose(fid);")
    run = subprocess.run([cli, "--no-gui", "--norc", "-q", "--eval", script],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    octave = out.read_text().split("\n")
    for (python_name, octave_name), text in zip(pairs.items(), octave):
        value = glim.DEFAULTS[python_name]
        shown = value if isinstance(value, str) else repr(float(value))
        assert (text == shown if isinstance(value, str) else float(text) == value), \
            f"{python_name} = {value!r} in Python, {octave_name} = {text} in Octave"
    line = glim.parse_filter("line")
    assert (line["width"], line["length"], line["alpha"]) == (
        glim.DEFAULTS["line_width"], glim.DEFAULTS["line_length"], glim.DEFAULTS["line_alpha"])
