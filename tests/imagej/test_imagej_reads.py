"""The glim tool's TIFF outputs as ImageJ reads them: Debian's ImageJ, run once under xvfb-run
over a folder of outputs (tests/imagej/figures.ijm), must see in each what tifffile reads from it
- width, height, hyperstack dimensions, bit depth, pixel size and unit, and the mean, minimum and
maximum of every image of the stack.

The outputs are restorations of small striped images written by tifffile: 8- and 16-bit,
signed 16-bit, 32-bit (ImageJ shows them as floats) and 32-bit float samples; one page, an ImageJ hyperstack with its voxel size in
microns, and plain pages with a resolution in pixels per centimetre; uncompressed, deflate, and
deflate with a predictor. The tool writes them with its default settings and with each
compression ImageJ 1.53t reads (none, deflate, LZW) and predictor, and ImageJ reads the ones it
can: not a predictor on deflate data, nor the floating-point predictor, which it ignores.

Without imagecodecs tifffile decodes no LZW and no floating-point predictor: the samples of such
an output are taken from the same input's uncompressed output, which holds the same samples
(the restoration does not depend on how the output is stored), and wherever tifffile decodes an
output its samples are checked against those too.

Usage: test_imagej_reads.py GLIM. Exits with 77 (skipped) without imagej, xvfb-run or tifffile,
and fails without them under CI (CI set), where the test command has installed them.
"""

import math
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

import numpy as np

SKIPPED = 77
MACRO = pathlib.Path(__file__).resolve().with_name("figures.ijm")
# ImageJ starts in a few seconds and reads these files in a few more. A file it cannot open
# shows a dialog and waits; it is stopped then.
IMAGEJ_SECONDS = 240

# Inputs: (folder, compression and predictor as tifffile writes them). `fpredictor` holds float
# inputs with the floating-point predictor, which tifffile cannot write without imagecodecs: the
# tool writes them.
STORAGES = {
    "plain": {},
    "deflate": {"compression": "zlib"},
    "predictor": {"compression": "zlib", "predictor": True},
}
TYPES = ["uint8", "uint16", "int16", "uint32", "float32"]
# (name, shape, ImageJ hyperstack axes or None, tifffile's resolution keywords)
LAYOUTS = [
    ("page", (40, 50), None, {}),
    ("hyperstack", (2, 3, 40, 50), "TZYX",
     {"resolution": (2.5, 4.0), "metadata": {"axes": "TZYX", "unit": "um", "spacing": 1.5}}),
    ("pages", (3, 40, 50), None,
     {"resolution": (25000.0, 40000.0), "resolutionunit": "CENTIMETER"}),
]
ALL = ("plain", "deflate", "predictor", "fpredictor")
# The tool's runs over every input: (name, options, the inputs' folders whose outputs ImageJ must
# read right, whether only integer samples). The others keep a predictor on deflate data, or
# take the floating-point one, which ImageJ 1.53t does not undo.
RUNS = [
    ("default", [], ("plain", "deflate"), False),
    ("none", ["--compression", "none"], ALL, False),
    ("deflate", ["--compression", "deflate"], ("plain", "deflate"), False),
    ("lzw", ["--compression", "lzw"], ("plain", "deflate", "predictor"), False),
    ("unpredicted", ["--predictor", "none"], ALL, False),
    ("lzw-horizontal", ["--compression", "lzw", "--predictor", "horizontal"], ALL, True),
]
# Metres per unit, for the units tifffile's tags and ImageJ name lengths in.
METRES = {"inch": 0.0254, "inches": 0.0254, "cm": 1e-2, "mm": 1e-3, "um": 1e-6, "µm": 1e-6,
          "micron": 1e-6, "microns": 1e-6, "nm": 1e-9}


def striped(dtype, shape, seed):
    """Noise, vertical stripes and a ramp, within the type's range."""
    rng = np.random.default_rng(seed)
    low, span = {"uint8": (20, 200), "uint16": (300, 3000), "int16": (-1500, 3000),
                 "uint32": (1000, 100000), "float32": (-0.25, 1.0)}[dtype]
    columns = np.arange(shape[-1])
    values = 0.3 + 0.4 * rng.random(shape) + 0.1 * np.sin(columns / 1.5)
    values += 0.2 * np.arange(shape[-2])[:, None] / shape[-2]
    return (low + span * values).astype(dtype)


def write_inputs(tifffile, root):
    for storage, keywords in STORAGES.items():
        folder = root / storage
        folder.mkdir(parents=True)
        for seed, dtype in enumerate(TYPES):
            float_samples = dtype == "float32"
            for name, shape, axes, resolution in LAYOUTS:
                if storage == "predictor" and float_samples:
                    continue  # tifffile's horizontal predictor on floats is its own
                if axes and dtype in ("int16", "uint32"):
                    continue  # an ImageJ hyperstack holds 8, 16-bit and float samples only
                tifffile.imwrite(folder / f"{dtype}-{name}.tif", striped(dtype, shape, seed),
                                 photometric="minisblack", imagej=axes is not None,
                                 **keywords, **resolution)


def restore(glim, source, target, options):
    done = subprocess.run([glim, "denoise", "-q", "-j", "2", str(source), "-o", str(target),
                           *options], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"FAIL: glim denoise {source} -o {target} {' '.join(options)} exited "
                         f"with {done.returncode}: {done.stderr.strip()}")


def run_imagej(folder, home):
    """ImageJ's figures line of every file in `folder`, by name."""
    environment = dict(os.environ, HOME=str(home), LC_ALL="C.UTF-8")
    environment.pop("DISPLAY", None)
    command = ["xvfb-run", "-a", "imagej", "-b", str(MACRO), str(folder)]
    for attempt in range(3):
        # Its own process group: on a timeout Xvfb, the wrapper and Java all stop.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, env=environment,
                                   start_new_session=True)
        try:
            output, _ = process.communicate(timeout=IMAGEJ_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate()
            text = output.decode("utf-8", "replace")
            opened = [line for line in text.splitlines() if line.startswith("opening ")]
            at = opened[-1][len("opening "):] if opened else "before the first file"
            raise SystemExit(f"FAIL: ImageJ did not finish within {IMAGEJ_SECONDS} s; it stopped "
                             f"at {at} (a file it cannot open shows a dialog)\n{text}")
        text = output.decode("utf-8", "replace")
        # xvfb-run -a picks a free display, and may lose it to another run starting at once.
        if "Xvfb failed to start" not in text:
            break
    lines = text.splitlines()
    # The wrapper's exit status says nothing (it exits with 1 after any run): the macro's last
    # line does.
    if "done" not in lines:
        raise SystemExit(f"FAIL: ImageJ did not run the macro to its end:\n{text}")
    figures = {}
    for line in lines:
        if line.startswith("figures\t"):
            fields = line.split("\t")
            figures[fields[1]] = fields[2:]
    return figures


def expected_figures(tifffile, path, twin):
    """What tifffile reads from `path`, as the macro prints it; the samples from `twin` where
    tifffile cannot decode `path`, and a mismatch between the two as a failure."""
    problems = []
    with tifffile.TiffFile(path) as tif:
        pages = tif.pages
        page = pages[0]
        count = len(pages)
        try:
            samples = tif.asarray()
        except Exception:  # noqa: BLE001 - a codec tifffile lacks without imagecodecs
            samples = None
        imagej = tif.imagej_metadata if tif.is_imagej else None
        resolved = "XResolution" in page.tags and "YResolution" in page.tags
        x = page.tags["XResolution"].value if resolved else (1, 1)
        y = page.tags["YResolution"].value if resolved else (1, 1)
        # TIFF's default unit is the inch; without a resolution there is none.
        unit_tag = int(page.tags["ResolutionUnit"].value) if "ResolutionUnit" in page.tags else 2
        unit_tag = unit_tag if resolved else 1
        bits = page.bitspersample
        dtype = page.dtype
    reference = tifffile.imread(twin)
    if samples is not None and not np.array_equal(samples, reference, equal_nan=True):
        problems.append(f"tifffile reads other samples from it than from {twin.name}")
    samples = reference.reshape(count, *reference.shape[-2:])
    if imagej is not None:
        channels = imagej.get("channels", 1)
        frames = imagej.get("frames", 1)
        slices = imagej.get("slices", count // (channels * frames))
        unit = imagej.get("unit")
    else:
        channels, slices, frames, unit = 1, count, 1, None
    if unit is None:
        unit = {2: "inch", 3: "cm"}.get(unit_tag, "")
    depth = 32 if dtype.kind == "f" else bits
    figures = {"size": [page.imagewidth, page.imagelength, channels, slices, frames, depth],
               "pixel": (x[1] / x[0], y[1] / y[0], unit),
               "images": [(float(np.mean(s, dtype=np.float64)), float(s.min()), float(s.max()))
                          for s in samples]}
    return figures, problems


def close(a, b, tolerance=1e-9):
    return math.isclose(a, b, rel_tol=tolerance, abs_tol=tolerance)


def compare(seen, wanted):
    """The differences between ImageJ's figures line and tifffile's figures, in words."""
    problems = []
    size = [int(v) for v in seen[:6]]
    names = ["width", "height", "channels", "slices", "frames", "bit depth"]
    for name, got, expected in zip(names, size, wanted["size"]):
        if got != expected:
            problems.append(f"ImageJ's {name} is {got}, tifffile's {expected}")
    width, height, unit = float(seen[6]), float(seen[7]), seen[8].strip()
    expected_width, expected_height, expected_unit = wanted["pixel"]
    if expected_unit in METRES and unit in METRES:
        scale, expected_scale = METRES[unit], METRES[expected_unit]
    elif expected_unit == "" and unit in ("", "pixel", "pixels"):
        scale = expected_scale = 1.0
    else:
        scale = expected_scale = None
        problems.append(f"ImageJ's unit is '{unit}', tifffile's '{expected_unit}'")
    if scale is not None:
        for name, got, expected in [("width", width, expected_width),
                                    ("height", height, expected_height)]:
            if not close(got * scale, expected * expected_scale):
                problems.append(f"ImageJ's pixel {name} is {got} {unit}, tifffile's "
                                f"{expected} {expected_unit}")
    statistics = [float(v) for v in seen[9:]]
    images = wanted["images"]
    if len(statistics) != 3 * len(images):
        problems.append(f"ImageJ has {len(statistics) // 3} images, tifffile {len(images)}")
    for k, (expected, got) in enumerate(zip(images, zip(*[iter(statistics)] * 3))):
        for name, g, e in zip(["mean", "minimum", "maximum"], got, expected):
            if not close(g, e):
                problems.append(f"image {k + 1}: ImageJ's {name} is {g}, tifffile's {e}")
    return problems


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    glim = sys.argv[1]
    missing = [tool for tool in ("imagej", "xvfb-run") if shutil.which(tool) is None]
    try:
        import tifffile
    except ImportError:
        missing.append("python3-tifffile")
    if missing:
        print(f"skipped: {' and '.join(missing)} not installed (scripts/setup.sh installs them)")
        # Under CI the test command has installed them: a skip there would hide a lost step.
        return 1 if os.environ.get("CI") else SKIPPED

    with tempfile.TemporaryDirectory(prefix="glim-imagej-") as scratch:
        root = pathlib.Path(scratch)
        inputs = root / "inputs"
        write_inputs(tifffile, inputs)
        floats = root / "floats"
        floats.mkdir()
        for source in (inputs / "deflate").glob("float32-*.tif"):
            shutil.copy(source, floats / source.name)
        restore(glim, floats, inputs / "fpredictor", ["--predictor", "horizontal"])
        for name, options, _, _ in RUNS:
            restore(glim, inputs, root / "out" / name, options)

        # ImageJ's folder: links to the outputs it must read right, named after run and input.
        shown = root / "imagej"
        shown.mkdir()
        cases = {}
        for name, _, storages, integers_only in RUNS:
            for storage in storages:
                for output in sorted((root / "out" / name / storage).glob("*.tif")):
                    if integers_only and output.name.startswith("float"):
                        continue
                    link = f"{name}.{storage}.{output.name}"
                    (shown / link).symlink_to(output)
                    cases[link] = (output, root / "out" / "none" / storage / output.name)
        home = root / "home"
        home.mkdir()
        figures = run_imagej(shown, home)

        failures = 0
        for link, (output, twin) in sorted(cases.items()):
            wanted, problems = expected_figures(tifffile, output, twin)
            if link not in figures:
                problems.append("ImageJ printed nothing for it")
            else:
                problems += compare(figures[link], wanted)
            for problem in problems:
                print(f"FAIL: {link}: {problem}")
            failures += bool(problems)
        print(f"{len(cases) - failures} of {len(cases)} outputs read by ImageJ as by tifffile")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
