#!/usr/bin/python3
"""glim's defaults against the Münch et al. filter and an FFT notch on natural photographs.

Scores per image of the natural set (natural_set.py) the PSNR (peak = range of the clean image)
of the input, the Münch et al. filter and the FFT notch, each at its best single setting over
the set (angle taken as vertical), and glim with its defaults, run as the command-line tool
(`glim denoise IN -o OUT -j 1 -q`, one process per image, images in parallel). For the images
whose stripes are not all vertical, both filters given the true angles are shown alongside
(oracles, not blind methods).

The oracle: the same solve handed the generating filter (oracle.py): the filter whose power
spectrum is the image's true pattern's periodogram, lightly smoothed, as a `file` filter
(deadcols: a full-length vertical line with the absolute-value penalty) plus a dirac, both
weights searched per image on a small grid. The goals of the default filter set are scored
against it and the other methods; where the binary has `glim model`, the stripe directions it
estimates are scored against the true angles, with its wall time beside glim denoise's.

    /usr/bin/python3 studies/natural_study.py [--glim build/cli/glim] [--workdir out/studies] [-j 8]

writes WORKDIR/natural_results.md (also printed). glim's runs are cached in
WORKDIR/glim_natural_runs.json under the binary's hash.
"""

import argparse
import concurrent.futures as cf
import os
import re
import subprocess
import sys
import time

import numpy as np
import tifffile

import defaults_study
import munch
import natural_set
import notch
import oracle
import testset

HERE = os.path.dirname(os.path.abspath(__file__))


def munch_oracle(items, best):
    """The best Münch setting turned to each true angle in turn, on the images with a tilt."""
    w, lev, sig, mode = best
    out = {}
    for it in items:
        angles = natural_set.angles(it)
        if any(a != 0.0 for a in angles):
            img = tifffile.imread(it["noisy"]).astype(np.float64)
            for a in dict.fromkeys(angles):
                img = munch.destripe_rotated(img, a, wavelet=w, levels=lev, sigma=sig, mode=mode)
            out[it["name"]] = testset.psnr(img, tifffile.imread(it["clean"]))
    return out


def has_model(glim):
    """Whether the binary has the `glim model` subcommand."""
    out = subprocess.run([glim, "--help"], capture_output=True, text=True).stdout
    return re.search(r"^\s+model\s", out, re.M) is not None


def run_model(glim, item):
    """(stripe angles of `glim model IN`, wall seconds with the process start, error text)."""
    t0 = time.perf_counter()
    proc = subprocess.run([glim, "model", item["noisy"]], capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if proc.returncode != 0:
        text = (proc.stderr or proc.stdout).strip().splitlines() or ["failed"]
        return [], seconds, text[0][:200].replace("|", "/")  # one line for the table's cell
    found = []
    for line in proc.stdout.splitlines():
        kind, _, keys = line.strip().partition(":")
        if kind and kind != "dirac":
            found += [float(m) for m in re.findall(r"(?:^|,)angle=([^,]+)", keys)]
    return found, seconds, None


def angle_error(true, found):
    """The worst over the true angles of the distance to the nearest angle found, modulo 180
    degrees; None when none was found."""
    if not found:
        return None
    return max(min(abs((f - t + 90.0) % 180.0 - 90.0) for f in found) for t in dict.fromkeys(true))


def spurious(true, found):
    """How many angles found lie more than 1 degree from every true angle."""
    return sum(min(abs((f - t + 90.0) % 180.0 - 90.0) for t in true) > 1.0 for f in found)


def goals_section(items, inputs, mscore, nscore, glim, o_psnr, o_b, table):
    """Per image: the other methods, glim's defaults and the oracle; the three goals scored."""
    other = [max(m, n) for m, n in zip(mscore, nscore)]
    md = ["", "## Goals: glim's defaults against the other methods and the oracle (PSNR, dB)", "",
          "Best other: the better of Münch and notch on each image. Oracle: the same solve handed the "
          "generating filter (oracle.py), the weights' b of alpha = b / sigma^2 (deadcols: b / sigma) "
          f"searched per image over {len(oracle.PATTERN_B)} x {len(oracle.DIRAC_B)} values "
          f"(deadcols: {len(oracle.DEADCOLS_B)} x {len(oracle.DIRAC_B)}).", ""]
    rows = []
    for i, it in enumerate(items):
        g = glim[i]
        rows.append([it["name"], it["noise"], f"{inputs[i]:.2f}", f"{mscore[i]:.2f}", f"{nscore[i]:.2f}",
                     f"{other[i]:.2f}", f"{g:.2f}", f"{o_psnr[i]:.2f}", f"{g - other[i]:+.2f}",
                     f"{g - inputs[i]:+.2f}", f"{o_psnr[i] - g:+.2f}", f"{o_b[i][0]:g}, {o_b[i][1]:g}"])
    means = [np.mean(v) for v in (inputs, mscore, nscore, other, glim, o_psnr)]
    rows.append(["**mean**", ""] + [f"**{v:.2f}**" for v in means] + [
        f"{means[4] - means[3]:+.2f}", f"{means[4] - means[0]:+.2f}", f"{means[5] - means[4]:+.2f}", ""])
    md.append(table(["image", "noise", "input", "Münch", "notch", "best other", "glim defaults", "oracle",
                     "glim - best other", "glim - input", "oracle - glim", "oracle b, b dirac"],
                    rows, ["---", "---"] + ["---:"] * 10))

    def verdict(ok):
        return "met" if ok else "**missed**"

    best_method = max(np.mean(mscore), np.mean(nscore))
    below_other = [glim[i] - other[i] for i in range(len(items)) if glim[i] < other[i]]
    below_input = [glim[i] - inputs[i] for i in range(len(items)) if glim[i] < inputs[i]]
    single = [i for i, it in enumerate(items) if it["noise"] != "mixture"]
    gaps = {i: o_psnr[i] - glim[i] for i in single}
    worst = max(gaps, key=gaps.get)
    worst_text = lambda d: f", worst {min(d):+.2f} dB" if d else ""
    md += ["", "Goals:", "",
           f"1. mean >= best other method + 5 dB: glim {means[4]:.2f} dB, best other method "
           f"{best_method:.2f} dB ({means[4] - best_method:+.2f} dB): {verdict(means[4] >= best_method + 5)}; "
           f"below the best other on {len(below_other)} images{worst_text(below_other)}: "
           f"{verdict(not below_other)}; below the input on {len(below_input)} images"
           f"{worst_text(below_input)}: {verdict(not below_input)}.",
           f"2. within 2 dB of the oracle on the {len(single)} single-family images: worst gap "
           f"{gaps[worst]:+.2f} dB ({items[worst]['name']}), {sum(g > 2 for g in gaps.values())} images "
           f"over 2 dB: {verdict(gaps[worst] <= 2)}."]
    return md


def direction_section(items, model, denoise_seconds, workers, table):
    """The stripe directions `glim model` finds against the true angles, and its wall time."""
    md = ["3. stripe direction within 1 degree: "]
    if model is None:
        md[0] += "not scored, this binary has no `glim model`."
        return md
    errors = [angle_error(natural_set.angles(it), found) for it, (found, _, _) in zip(items, model)]
    known = [e for e in errors if e is not None]
    missing = len(errors) - len(known)
    worst = max(known) if known else None
    ok = missing == 0 and worst is not None and worst <= 1.0
    md[0] += (f"worst error {worst:.2f} degrees" if worst is not None else "no angle found") + (
        f", no stripe angle found on {missing} images" if missing else "") + (": met" if ok else ": **missed**") + "."
    md += ["", "## Stripe direction: `glim model IN` against the true angles", "",
           f"Error: per true angle the distance to the nearest angle of the model's stripe filters, modulo "
           f"180 degrees, the worst per image; beside it the model's angles more than 1 degree from every "
           f"true one. Wall times of one process per image (process start "
           f"included), {workers} images at a time; glim denoise's from its run above.", ""]
    rows = []
    for it, (found, sec, err), e, d in zip(items, model, errors, denoise_seconds):
        rows.append([it["name"], ", ".join(f"{a:.1f}" for a in natural_set.angles(it)),
                     ", ".join(f"{a:.2f}" for a in found) or (err or "-"), "-" if e is None else f"{e:.2f}",
                     str(spurious(natural_set.angles(it), found)), f"{sec:.2f}", f"{d:.2f}"])
    rows.append(["**worst / total / mean**", "", "", "-" if worst is None else f"**{worst:.2f}**",
                 str(sum(spurious(natural_set.angles(it), m[0]) for it, m in zip(items, model))),
                 f"{np.mean([m[1] for m in model]):.2f}", f"{np.mean(denoise_seconds):.2f}"])
    md.append(table(["image", "true angles", "model angles", "error (deg)", "angles off every true one",
                     "glim model s", "glim denoise s"], rows, ["---", "---", "---"] + ["---:"] * 4))
    return md


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--glim", default=os.path.join(HERE, "..", "build", "cli", "glim"))
    ap.add_argument("--workdir", default=os.path.join(HERE, "..", "out", "studies"))
    ap.add_argument("-j", "--workers", type=int, default=min(8, os.cpu_count()))
    ap.add_argument("--make-set", action="store_true", help="(re)build the natural set first")
    args = ap.parse_args()
    t0 = time.time()
    os.makedirs(args.workdir, exist_ok=True)
    manifest = os.path.join(args.workdir, "natural", "manifest.json")
    if args.make_set or not os.path.exists(manifest) or any(
            "pattern" not in it for it in natural_set.load(args.workdir)["images"]):
        natural_set.build(args.workdir)
    items = natural_set.load(args.workdir)["images"]

    names, inputs, mres = munch.search(args.workdir, args.workers, natural_set.load)
    mbest = max(mres, key=lambda p: np.mean(mres[p]))
    print(f"Münch best: {munch.fmt_params(mbest)}, {np.mean(mres[mbest]):.2f} dB ({time.time() - t0:.0f} s)", flush=True)
    _, _, nres = notch.search(args.workdir, args.workers, natural_set.load)
    nbest = max(nres, key=lambda p: np.mean(nres[p]))
    print(f"notch best: {notch.fmt_params(nbest)}, {np.mean(nres[nbest]):.2f} dB ({time.time() - t0:.0f} s)", flush=True)

    runner = defaults_study.Runner(os.path.abspath(args.glim), args.workdir, args.workers, natural_set.load,
                                   "glim_natural_runs.json")
    assert [it["name"] for it in runner.items] == names
    glim = runner.evaluate([{"builtin": True}])["builtin"]
    print(f"glim defaults: {glim['mean']:.2f} dB ({time.time() - t0:.0f} s)", flush=True)
    if glim["errors"]:
        print("  errors: " + glim["errors"][0])
    folder = os.path.join(os.path.abspath(args.workdir), "oracle_filters")
    grids = [oracle.settings(it, folder) for it in items]
    runs = runner.evaluate_each([(cfg, it) for it, grid in zip(items, grids) for cfg, _ in grid])
    o_psnr, o_b = [], []
    for grid in grids:
        mine, runs = runs[: len(grid)], runs[len(grid):]
        best = max(range(len(grid)), key=lambda j: -np.inf if mine[j]["psnr"] is None else mine[j]["psnr"])
        o_psnr.append(mine[best]["psnr"])
        o_b.append(grid[best][1])
    print(f"oracle: {np.mean(o_psnr):.2f} dB ({time.time() - t0:.0f} s)", flush=True)
    model = None
    if has_model(runner.glim):
        with cf.ThreadPoolExecutor(max_workers=args.workers) as ex:
            model = list(ex.map(lambda it: run_model(runner.glim, it), items))
    m_or, n_or = munch_oracle(items, mbest), notch.oracle(items, nbest)
    elapsed = time.time() - t0

    mscore, nscore = mres[mbest], nres[nbest]
    table = defaults_study.table
    md = ["# glim on natural photographs", ""]
    md.append(f"Set: {len(items)} grey photographs from skimage.data, {min(it['rows'] * it['cols'] for it in items)} to "
              f"{max(it['rows'] * it['cols'] for it in items)} pixels, 8- and 16-bit TIFF (natural_set.py). PSNR in dB, "
              "peak = max - min of the clean image. Münch and notch: best single setting over the set, angle taken "
              "as vertical. glim: its defaults, `glim denoise IN -o OUT -j 1 -q`.")
    md.append("")
    md.append(f"Münch best: {munch.fmt_params(mbest)}. Notch best: {notch.fmt_params(nbest)}. glim binary sha256 "
              f"{runner.binary_hash[:12]}.")
    md.append("")

    def angles_text(it):
        return ", ".join(f"{a:.1f}" for a in natural_set.angles(it))

    rows = []
    for i, it in enumerate(items):
        p = glim["psnr"][i]
        rows.append([it["name"], angles_text(it), f"{inputs[i]:.2f}", f"{mscore[i]:.2f}", f"{nscore[i]:.2f}",
                     f"{p:.2f}" if p is not None else "-", f"{glim['seconds'][i]:.2f}"])
    rows.append(["**mean**", "", f"**{np.mean(inputs):.2f}**", f"**{np.mean(mscore):.2f}**",
                 f"**{np.mean(nscore):.2f}**", f"**{glim['mean']:.2f}**", f"{np.mean(glim['seconds']):.2f}"])
    md += ["## Per image (PSNR, dB)", ""]
    md.append(table(["image", "angles (deg)", "input", "Münch best", "notch best", "glim defaults", "glim s (loaded)"],
                    rows, ["---", "---"] + ["---:"] * 5))
    md += ["", "Mean per noise kind:", ""]
    rows = []
    for kind in natural_set.SCHEDULE:
        idx = [i for i, it in enumerate(items) if it["noise"] == kind]
        rows.append([kind, str(len(idx))] + [f"{np.mean([s[i] for i in idx]):.2f}"
                                             for s in (inputs, mscore, nscore, glim["psnr"], o_psnr)])
    md.append(table(["noise", "images", "input", "Münch best", "notch best", "glim defaults", "oracle"], rows))
    md += ["", "## Oracles: stripes not all vertical, the filters given the true angles (not blind)", ""]
    rows = []
    oblique = [i for i, it in enumerate(items) if it["name"] in n_or]
    for i in oblique:
        n = items[i]["name"]
        rows.append([n, angles_text(items[i]), f"{inputs[i]:.2f}", f"{mscore[i]:.2f}", f"{m_or[n]:.2f}",
                     f"{nscore[i]:.2f}", f"{n_or[n]:.2f}", f"{glim['psnr'][i]:.2f}"])
    rows.append(["**mean**", ""] + [f"**{np.mean(v):.2f}**" for v in (
        [inputs[i] for i in oblique], [mscore[i] for i in oblique], [m_or[items[i]["name"]] for i in oblique],
        [nscore[i] for i in oblique], [n_or[items[i]["name"]] for i in oblique], [glim["psnr"][i] for i in oblique])])
    md.append(table(["image", "angles (deg)", "input", "Münch blind", "Münch true angles", "notch blind",
                     "notch true angles", "glim defaults"], rows, ["---", "---"] + ["---:"] * 6))
    md += goals_section(items, inputs, mscore, nscore, glim["psnr"], o_psnr, o_b, table)
    md += direction_section(items, model, glim["seconds"], args.workers, table)
    md += ["", f"Study wall time {elapsed / 60:.1f} min on {args.workers} workers ({len(mres)} Münch and "
           f"{len(nres)} notch settings, {runner.runs_done} glim runs in this session; the oracle's grid is "
           f"{sum(len(g) for g in grids)} runs, cached like the others).", ""]
    text = "\n".join(md)
    with open(os.path.join(args.workdir, "natural_results.md"), "w") as f:
        f.write(text)
    print("\n" + text)
    runner.close()


if __name__ == "__main__":
    sys.exit(main())
