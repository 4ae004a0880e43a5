#!/usr/bin/python3
"""Models with full-length absolute lines, solved in the image alone, against the quadratic model,
the scheme on the fields and algotom's stripe removers, on simulated sinograms, in one run.

    /usr/bin/python3 benchmarks/sparse_model.py [--sides 512 1024 2048] [--fields-up-to 1024]
                                                [--rounds 2] [--glim-python build/python]

For each side, a sinogram of algotom's face phantom with full, partial and fluctuating stripes and
white noise (algotom.util.simulation, imported from shared/peers: studies only), restored on one
thread each by:
  - glim under its own model (filters "auto", method auto): the model's time to estimate and the
    solve of its descriptions (the method that ran is printed: fourier for a model with abs lines);
  - glim with a plain model of that image: its first full-length abs line and its dirac;
  - the model's quadratic part alone (the model without its abs lines), and the tool's default
    filters, all quadratic: the solve in the image alone glim had before lines joined it; the
    ratios are to the quadratic part's time;
  - the auto model on the fields (--method primal-dual), up to --fields-up-to;
  - algotom's remove_all_stripe and remove_stripe_based_sorting at their defaults.
Each time is the best of --rounds, plans made afresh each round (glim.release_plans); the machine
is shared, so compare the ratios of one run. PSNR is against the sinogram without stripes and
noise, over its range.
"""

import argparse
import os
import sys
import time

# One thread for every library the peers use.
for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[name] = "1"

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "studies"))
import peers  # noqa: E402


def sinogram(side, seed=3):
    """(striped, clean): a side x side sinogram (rows = angles) with stripes and noise."""
    sim = peers.algotom_simulation()
    np.random.seed(seed)
    phantom = sim.make_face_phantom(side)
    angles = np.linspace(0.0, np.pi, side)
    clean = sim.make_sinogram(phantom, angles)
    clean = clean / np.max(clean)
    striped = clean.copy()
    random = np.random.default_rng(seed)
    kinds = ["full"] * 6 + ["partial"] * 3 + ["fluctuating"] * 2
    for kind in kinds:
        position = int(random.integers(side // 8, side - side // 8))
        size = int(random.integers(1, 4))
        striped = sim.add_stripe_artifact(striped, size, position, strength_ratio=0.2,
                                          stripe_type=kind)
    striped = sim.add_noise(striped, noise_ratio=0.03)
    return striped.astype(np.float64), clean


def psnr(out, clean):
    span = float(np.max(clean) - np.min(clean))
    return 10.0 * np.log10(span * span / float(np.mean((out - clean) ** 2)))


def best_of(rounds, fn):
    best, result = float("inf"), None
    for _ in range(rounds):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sides", type=int, nargs="+", default=[512, 1024, 2048])
    ap.add_argument("--fields-up-to", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--glim-python", default=os.path.join(HERE, "..", "build", "python"))
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.glim_python))
    import glim

    removal = peers.algotom_removal()
    print(f"{'side':>5} {'run':<34} {'seconds':>9} {'ratio':>7} {'PSNR dB':>8}  method")
    for side in args.sides:
        striped, clean = sinogram(side)
        model_time, model = best_of(args.rounds, lambda: glim.estimate_model(striped))
        lines = [d for d in model if d.startswith("line:") and "penalty=1" in d]
        diracs = [d for d in model if d.startswith("dirac:")]
        quadratic = [d for d in model if "penalty=1" not in d]

        def glim_run(filters, method="auto"):
            def run():
                glim.release_plans()
                return glim.destripe(striped, filters, threads=1, method=method,
                                     return_info=True)
            return run

        runs = [("glim auto model (solve)", glim_run(model))]
        if lines and diracs:
            runs.append(("glim plain: one abs line + dirac", glim_run(lines[:1] + diracs[:1])))
        runs.append(("glim auto model, its quadratic part", glim_run(quadratic)))
        runs.append(("glim default filters (quadratic)", glim_run("default")))
        if side <= args.fields_up_to:
            runs.append(("glim auto model, primal-dual", glim_run(model, "primal-dual")))
        rows = []
        for name, run in runs:
            seconds, (out, info) = best_of(args.rounds, run)
            rows.append((name, seconds, psnr(out, clean), getattr(info, "method", "")))
        for name, fn in (("algotom remove_all_stripe", removal.remove_all_stripe),
                         ("algotom remove_stripe_based_sorting",
                          removal.remove_stripe_based_sorting)):
            seconds, out = best_of(args.rounds, lambda: fn(striped))
            rows.append((name, seconds, psnr(out, clean), ""))
        quadratic_time = next(s for n, s, _, _ in rows if n.endswith("quadratic part"))
        print(f"{side:>5} {'striped input':<34} {'':>9} {'':>7} {psnr(striped, clean):>8.2f}")
        print(f"{side:>5} {'glim auto model (estimate)':<34} {model_time:>9.3f} "
              f"{model_time / quadratic_time:>7.2f} {'':>8}  {len(lines)} abs lines of "
              f"{len(model)} filters")
        for name, seconds, quality, method in rows:
            print(f"{side:>5} {name:<34} {seconds:>9.3f} {seconds / quadratic_time:>7.2f} "
                  f"{quality:>8.2f}  {method}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
