#!/usr/bin/python3
"""glim's defaults against the Münch et al. filter and an FFT notch on natural photographs.

Scores per image of the natural set (natural_set.py) the PSNR (peak = range of the clean image)
of the input, the Münch et al. filter and the FFT notch, each at its best single setting over
the set (angle taken as vertical), and glim with its defaults, run as the command-line tool
(`glim denoise IN -o OUT -j 1 -q`, one process per image, images in parallel). For the images
whose stripes are not all vertical, both filters given the true angles are shown alongside
(oracles, not blind methods).

    /usr/bin/python3 studies/natural_study.py [--glim build/cli/glim] [--workdir out/studies] [-j 8]

writes WORKDIR/natural_results.md (also printed). glim's runs are cached in
WORKDIR/glim_natural_runs.json under the binary's hash.
"""

import argparse
import os
import sys
import time

import numpy as np
import tifffile

import defaults_study
import munch
import natural_set
import notch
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--glim", default=os.path.join(HERE, "..", "build", "cli", "glim"))
    ap.add_argument("--workdir", default=os.path.join(HERE, "..", "out", "studies"))
    ap.add_argument("-j", "--workers", type=int, default=min(8, os.cpu_count()))
    ap.add_argument("--make-set", action="store_true", help="(re)build the natural set first")
    args = ap.parse_args()
    t0 = time.time()
    os.makedirs(args.workdir, exist_ok=True)
    if args.make_set or not os.path.exists(os.path.join(args.workdir, "natural", "manifest.json")):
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
                                             for s in (inputs, mscore, nscore, glim["psnr"])])
    md.append(table(["noise", "images", "input", "Münch best", "notch best", "glim defaults"], rows))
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
    md += ["", f"Study wall time {elapsed / 60:.1f} min on {args.workers} workers ({len(mres)} Münch and "
           f"{len(nres)} notch settings, {runner.runs_done} glim runs in this session).", ""]
    text = "\n".join(md)
    with open(os.path.join(args.workdir, "natural_results.md"), "w") as f:
        f.write(text)
    print("\n" + text)
    runner.close()


if __name__ == "__main__":
    sys.exit(main())
