#!/usr/bin/python3
"""The budget and stop precision of the solve in the image alone, against today's scheme.

With the default filters (all quadratic) `glim denoise` solves in the image alone (`--method
auto` picks `fourier`). That method reaches the minimiser faster than the primal-dual scheme on
the fields, and an early stop of either acts as part of the regularisation, so its budget is
chosen by measurement: every (iterations, precision) of a grid is run over the test set with the
default filters and scored against the primal-dual scheme with today's budget, image by image.

    /usr/bin/python3 studies/method_study.py [--glim build/cli/glim] [--workdir out/studies]

A setting qualifies when its mean PSNR is not below the primal-dual scheme's and the gap test ends
every run; of those the one with the least mean solve time is chosen, and the report says whether
it also keeps every image within 0.2 dB. The primal-dual scheme run to convergence is shown too: it
reaches the same minimiser, so what it loses on an image against today's early stop is the
model's, not the method's. The tables go to WORKDIR/method_results.md (also printed); runs share
the defaults study's cache.
"""

import argparse
import os
import sys
import time

import numpy as np

import defaults_study
import testset

HERE = os.path.dirname(os.path.abspath(__file__))

ITERATIONS = [30, 50, 100, 200]
PRECISIONS = [1e-2, 3e-3, 1e-3, 3e-4, 1e-4, 3e-5, 1e-5]
WORST_LOSS = 0.2  # dB, on any one image


def setting(method, iterations=None, precision=None):
    options = ["--method", method]
    if iterations is not None:
        options += ["--iterations", str(iterations)]
    if precision is not None:
        options += ["--precision", defaults_study.num(precision)]
    return {"builtin": True, "options": options}


def mean_of(values):
    values = [v for v in values if v is not None]
    return float(np.mean(values)) if values else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--glim", default=os.path.join(HERE, "..", "build", "cli", "glim"))
    ap.add_argument("--workdir", default=os.path.join(HERE, "..", "out", "studies"))
    ap.add_argument("-j", "--workers", type=int, default=os.cpu_count())
    ap.add_argument("--size", default="256x256", help="test image size ROWSxCOLS")
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    rows, cols = testset.parse_size(args.size)
    manifest = os.path.join(args.workdir, "testset", "manifest.json")
    if not os.path.exists(manifest) or (testset.load(args.workdir)["rows"],
                                         testset.load(args.workdir)["cols"]) != (rows, cols):
        testset.build(args.workdir, rows, cols)

    runner = defaults_study.Runner(os.path.abspath(args.glim), args.workdir, args.workers)
    names = [it["name"] for it in runner.items]
    t0 = time.time()
    today = setting("primal-dual", 200, 1e-2)  # the former defaults
    converged = setting("primal-dual", 3000, 1e-5)
    built = {"builtin": True}
    grid = [setting("fourier", it, p) for it in ITERATIONS for p in PRECISIONS]
    # The arithmetic: the default grid is single precision; double at the default budget.
    double = {"builtin": True, "options": ["--arithmetic", "double"]}
    results = runner.evaluate([today, converged, built, double] + grid)
    ref = results[defaults_study.key_of(today)]
    if ref["errors"]:
        sys.exit("the primal-dual runs failed: " + ref["errors"][0])

    def row(cfg):
        r = results[defaults_study.key_of(cfg)]
        if r["errors"]:
            return None
        diff = np.array(r["psnr"]) - np.array(ref["psnr"])
        return {
            "cfg": cfg, "mean": r["mean"], "delta": float(diff.mean()), "worst": float(diff.min()),
            "worst_image": names[int(diff.argmin())],
            "iterations": mean_of(r["iterations"]),
            "solve": mean_of([s for s in (runner.cache[f"{r['key']}|{n}"].get("solve_seconds")
                                           for n in names)]),
            "wall": mean_of(r["seconds"]),
            "stopped": sum(bool(c) for c in r["converged"]),
        }

    rows_out = [x for x in (row(c) for c in [today, converged, built, double] + grid) if x is not None]
    qualified = [x for x in rows_out[4:] if x["delta"] >= 0.0 and x["stopped"] == len(names)]
    chosen = min(qualified, key=lambda x: x["solve"]) if qualified else None

    md = ["# The budget of the solve in the image alone", "",
          f"{len(names)} test images of {rows} x {cols}, default filters; every difference is "
          "against the primal-dual scheme with today's budget, image by image. A setting qualifies "
          "with mean difference >= 0 and the gap test ending every run.", "",
          "| setting | mean PSNR dB | mean diff dB | worst diff dB (image) | iterations | "
          "solve s | run s | gap test ended |",
          "|---|---|---|---|---|---|---|---|"]
    for x in rows_out:
        mark = " **chosen**" if x is chosen else ""
        md.append(f"| {defaults_study.describe(x['cfg'])}{mark} | {x['mean']:.3f} | {x['delta']:+.3f} | "
                  f"{x['worst']:+.3f} ({x['worst_image']}) | {x['iterations']:.0f} | "
                  f"{x['solve']:.4f} | {x['wall']:.3f} | {x['stopped']}/{len(names)} |")
    md.append("")
    if chosen:
        kept = "kept" if chosen["worst"] >= -WORST_LOSS else "not kept"
        md.append(f"Chosen: {defaults_study.describe(chosen['cfg'])}: {chosen['delta']:+.3f} dB mean, "
                  f"worst {chosen['worst']:+.3f} dB ({chosen['worst_image']}; every image within "
                  f"{WORST_LOSS} dB: {kept}), solve {chosen['solve']:.4f} s against "
                  f"{rows_out[0]['solve']:.4f} s ({rows_out[0]['solve'] / chosen['solve']:.1f}x).")
        md += ["", "| image | primal-dual, today | primal-dual, converged | chosen | chosen - today |",
               "|---|---|---|---|---|"]
        r0, r1, r2 = (results[defaults_study.key_of(c)]["psnr"] for c in (today, converged, chosen["cfg"]))
        for i, n in enumerate(names):
            md.append(f"| {n} | {r0[i]:.2f} | {r1[i]:.2f} | {r2[i]:.2f} | {r2[i] - r0[i]:+.2f} |")
    else:
        md.append("No setting of the grid qualifies.")
    md.append(f"Study time {time.time() - t0:.0f} s.")
    text = "\n".join(md)
    print(text)
    with open(os.path.join(args.workdir, "method_results.md"), "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
