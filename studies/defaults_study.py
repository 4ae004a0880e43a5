#!/usr/bin/python3
"""Choose glim's default filters and weights by measurement on the test set.

Runs the `glim denoise` command line (one process per image, `-j 1 -q`, all cores busy) over
candidate settings and scores each setting by the mean PSNR over the whole set (peak = range of
the clean image), with nothing tuned per image. The search is coarse to fine, not a cartesian
product: batched coordinate descent (every axis's neighbours scored at once, the improving moves
combined), weights on a log grid in half decades then quarter decades, line lengths in octaves
then half octaves. It starts from values found by a preliminary pass of this study.

    /usr/bin/python3 studies/defaults_study.py [--glim build/cli/glim] [--workdir out/studies]

Phases:
  1. filter sets (dirac alone, line alone, line + dirac, other penalties, two or three line
     lengths, lines at +-15 degrees, a gabor), each with its weights and line lengths tuned;
  2. the two best sets on every axis (weights, lengths, widths, epsilon);
  3. budget: iterations x precision;
  4. the bound C, for the chosen set and for the absolute-value penalty (does the gap reach the
     stopping test?);
  5. the chosen values rounded to plain numbers, kept if they lose under 0.02 dB.
Results: WORKDIR/defaults_results.md (also printed) and defaults_chosen.json; every run in
WORKDIR/glim_runs.json (a cache keyed by the binary's hash, so an interrupted study resumes and
a rebuilt binary starts afresh). The binary is copied first, so a rebuild during the study
cannot mix two versions.
"""

import argparse
import concurrent.futures as cf
import copy
import hashlib
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import tifffile

import munch
import testset

HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------------------------------------
# Settings and how they become a command line


def line(angle=0.0, width=1.0, length=64.0, alpha=1e-3, penalty=2):
    return {"kind": "line", "angle": angle, "width": width, "length": length, "alpha": alpha, "penalty": penalty}


def dirac(alpha=1e-2, penalty=2):
    return {"kind": "dirac", "alpha": alpha, "penalty": penalty}


def gabor(angle=0.0, period=8.0, width=32.0, length=64.0, alpha=1e-3, penalty=2):
    return {"kind": "gabor", "angle": angle, "period": period, "width": width, "length": length,
            "alpha": alpha, "penalty": penalty}


FILTER_KEYS = {
    "line": ("angle", "width", "length", "alpha", "penalty"),
    "dirac": ("alpha", "penalty"),
    "gabor": ("angle", "period", "width", "length", "alpha", "penalty"),
}


def num(v):
    """Short, exact-enough text for a parameter: 4 significant digits."""
    if isinstance(v, int):
        return str(v)
    return f"{v:.4g}"


def canonical(cfg):
    """Rounds every float to the precision it is printed with, so equal command lines share a key."""
    out = copy.deepcopy(cfg)
    for f in out["filters"]:
        for k in FILTER_KEYS[f["kind"]]:
            if k != "penalty":
                f[k] = float(num(f[k]))
    for k in ("epsilon", "precision", "bound"):
        out[k] = float(num(out[k]))
    out["iterations"] = int(out["iterations"])
    return out


def filter_text(f):
    return f["kind"] + ":" + ",".join(f"{k}={num(f[k])}" for k in FILTER_KEYS[f["kind"]])


def cli_args(cfg):
    if cfg.get("builtin"):
        return list(cfg.get("options", []))
    args = []
    for f in cfg["filters"]:
        args += ["--filter", filter_text(f)]
    args += ["--epsilon", num(cfg["epsilon"]), "--iterations", str(cfg["iterations"]),
             "--precision", num(cfg["precision"]), "--bound", num(cfg["bound"])]
    return args


def key_of(cfg):
    if cfg.get("builtin"):
        return " ".join(["builtin"] + list(cfg.get("options", [])))
    return json.dumps(canonical(cfg), sort_keys=True)


def describe(cfg):
    if cfg.get("builtin"):
        return "glim as built (" + (" ".join(cfg.get("options", [])) or "no options") + ")"
    parts = []
    for f in cfg["filters"]:
        if f["kind"] == "dirac":
            parts.append(f"dirac(a={num(f['alpha'])},p{f['penalty']})")
        elif f["kind"] == "line":
            parts.append(f"line({num(f['angle'])}deg,w={num(f['width'])},l={num(f['length'])},"
                         f"a={num(f['alpha'])},p{f['penalty']})")
        else:
            parts.append(f"gabor({num(f['angle'])}deg,T={num(f['period'])},w={num(f['width'])},"
                         f"l={num(f['length'])},a={num(f['alpha'])},p{f['penalty']})")
    return (" + ".join(parts) + f"; eps={num(cfg['epsilon'])}, C={num(cfg['bound'])}, "
            f"it={cfg['iterations']}, prec={num(cfg['precision'])}")


# ---------------------------------------------------------------------------------------------
# Running glim


class Runner:
    """Runs glim on every image for a batch of settings, all cores busy, with a persistent cache."""

    def __init__(self, glim, workdir, workers, load=testset.load, cache_name="glim_runs.json"):
        # A private copy of the binary: a rebuild during the study must not mix two versions.
        self.glim = os.path.join(os.path.abspath(workdir), "glim-under-test")
        shutil.copy2(glim, self.glim)
        self.workdir = workdir
        self.workers = workers
        self.items = load(workdir)["images"]
        self.clean = {it["name"]: tifffile.imread(it["clean"]).astype(np.float64) for it in self.items}
        with open(self.glim, "rb") as f:
            self.binary_hash = hashlib.sha256(f.read()).hexdigest()
        glim = self.glim
        self.cache_path = os.path.join(workdir, cache_name)
        self.cache = {}
        if os.path.exists(self.cache_path):
            with open(self.cache_path) as f:
                stored = json.load(f)
            if stored.get("binary") == self.binary_hash and stored.get("testset") == self._testset_id():
                self.cache = stored["runs"]
        self.help = subprocess.run([glim, "denoise", "--help"], capture_output=True, text=True).stdout
        self.has_record = "--record" in self.help
        self.lock = threading.Lock()
        self.tmp = tempfile.mkdtemp(prefix="glim_bench_", dir=workdir)
        self.runs_done = 0
        self.run_seconds = 0.0

    def close(self):
        """Removes the scratch folder, once every run has cleaned up after itself."""
        try:
            os.rmdir(self.tmp)
        except OSError:
            pass

    def _testset_id(self):
        h = hashlib.sha256()
        for it in self.items:
            with open(it["noisy"], "rb") as f:
                h.update(f.read())
        return h.hexdigest()

    def save(self):
        with self.lock:
            data = {"binary": self.binary_hash, "testset": self._testset_id(), "runs": self.cache}
        tmp = self.cache_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(data, f)
        os.replace(tmp, self.cache_path)

    def _run(self, cfg, item):
        tag = hashlib.sha1((key_of(cfg) + item["name"]).encode()).hexdigest()[:16]
        out = os.path.join(self.tmp, tag + ".tif")
        rec = os.path.join(self.tmp, tag + ".json")
        cmd = [self.glim, "denoise", item["noisy"], "-o", out, "-j", "1", "-q"] + cli_args(cfg)
        if self.has_record:
            cmd += ["--record", rec]
        t0 = time.perf_counter()
        proc = subprocess.run(cmd, capture_output=True, text=True)
        seconds = time.perf_counter() - t0
        result = {"seconds": seconds, "psnr": None, "iterations": None, "converged": None}
        if proc.returncode != 0:
            result["error"] = (proc.stderr or proc.stdout).strip()[-500:]
        else:
            restored = tifffile.imread(out).astype(np.float64)
            value = testset.psnr(restored, self.clean[item["name"]])
            result["psnr"] = value if math.isfinite(value) else None
            if self.has_record and os.path.exists(rec):
                with open(rec) as f:
                    s = json.load(f)["slices"][0]
                result["iterations"] = s["lastIteration"]
                result["converged"] = s["converged"]
                result["solve_seconds"] = s["seconds"]
                gaps = [g for g in s["gap"] if g is not None]
                if len(gaps) >= 2 and gaps[0] not in (0, None):
                    result["gap_ratio"] = gaps[-1] / gaps[0]
        for p in (out, rec):
            if os.path.exists(p):
                os.remove(p)
        return result

    def evaluate(self, cfgs):
        """{key: {"cfg", "psnr": [per image], "seconds": [...], "iterations": [...], ...}}"""
        self._run_missing([(cfg, it) for cfg in cfgs for it in self.items])
        return {key_of(c): self.summary(c) for c in cfgs}

    def evaluate_each(self, pairs):
        """The run of each (setting, image) pair: settings made for one image each."""
        self._run_missing(pairs)
        return [self.cache[f"{key_of(c)}|{it['name']}"] for c, it in pairs]

    def _run_missing(self, pairs):
        jobs = [(c, it) for c, it in pairs if f"{key_of(c)}|{it['name']}" not in self.cache]
        jobs = list({(key_of(c), it["name"]): (c, it) for c, it in jobs}.values())
        if jobs:
            t0 = time.perf_counter()
            with cf.ThreadPoolExecutor(max_workers=self.workers) as ex:
                futures = {ex.submit(self._run, c, it): (c, it) for c, it in jobs}
                for fut in cf.as_completed(futures):
                    c, it = futures[fut]
                    with self.lock:
                        self.cache[f"{key_of(c)}|{it['name']}"] = fut.result()
            self.runs_done += len(jobs)
            self.run_seconds += time.perf_counter() - t0
            self.save()

    def summary(self, cfg):
        k = key_of(cfg)
        runs = [self.cache[f"{k}|{it['name']}"] for it in self.items]
        psnr = [r["psnr"] for r in runs]
        ok = all(p is not None for p in psnr)
        return {
            "cfg": cfg,
            "key": k,
            "psnr": psnr,
            "mean": float(np.mean(psnr)) if ok else -math.inf,
            "seconds": [r["seconds"] for r in runs],
            "iterations": [r["iterations"] for r in runs],
            "converged": [r["converged"] for r in runs],
            "gap_ratio": [r.get("gap_ratio") for r in runs],
            "errors": [r.get("error") for r in runs if r.get("error")],
        }


# ---------------------------------------------------------------------------------------------
# Coordinate descent


def get(cfg, path):
    v = cfg
    for p in path:
        v = v[p]
    return v


def with_value(cfg, path, value):
    c = copy.deepcopy(cfg)
    t = c
    for p in path[:-1]:
        t = t[p]
    t[path[-1]] = value
    return c


class Axis:
    """One coordinate of the search: a log-scaled number (moved by factors 10^(k*step)) or an
    ordered list of values (moved to the neighbouring entries). Several paths make one tied
    coordinate (e.g. the weight shared by the lines at +15 and -15 degrees)."""

    def __init__(self, *paths, values=None, octaves=False, lo=None, hi=None):
        self.paths, self.values, self.octaves, self.lo, self.hi = paths, values, octaves, lo, hi
        self.path = paths[0]

    def name(self):
        return "=".join(".".join(map(str, p)) for p in self.paths)

    def _set(self, cfg, v):
        for p in self.paths:
            cfg = with_value(cfg, p, v)
        return cfg

    def neighbours(self, cfg, step, span):
        """Settings up to `span` steps away on either side. Log axes: one step is 10^step (lengths:
        an octave for step 0.5, half an octave for 0.25); listed values: the adjacent entries."""
        v0 = get(cfg, self.path)
        ks = [k for k in range(-span, span + 1) if k != 0]
        if self.values is not None:
            i = min(range(len(self.values)), key=lambda j: abs(self.values[j] - v0))
            return [self._set(cfg, self.values[i + k]) for k in ks if 0 <= i + k < len(self.values)]
        decades = math.log10(2.0) * (2 * step) if self.octaves else step
        out = []
        for k in ks:
            v = float(num(v0 * 10 ** (k * decades)))
            if (self.lo is None or v >= self.lo) and (self.hi is None or v <= self.hi):
                out.append(self._set(cfg, v))
        return out


EPSILONS = [0.0, 3e-4, 1e-3, 3e-3, 1e-2, 3e-2]
WIDTHS = [0.5, 0.7, 1.0, 1.5, 2.0, 3.0]


def alpha_axis(i):
    return Axis(("filters", i, "alpha"), lo=1e-6, hi=1e6)


def all_axes(cfg):
    """Every weight, every line's length and width, and epsilon. The bound is not searched: with
    quadratic penalties at these weights no coefficient comes near it (see the bound table)."""
    axes = []
    for i, f in enumerate(cfg["filters"]):
        axes.append(alpha_axis(i))
        if f["kind"] in ("line", "gabor"):
            axes.append(Axis(("filters", i, "length"), octaves=True, lo=2.0, hi=4096.0))
            axes.append(Axis(("filters", i, "width"), values=WIDTHS))
    axes.append(Axis(("epsilon",), values=EPSILONS))
    return axes


class Search:
    """Coordinate descent in batches. A descent is a generator that yields the settings it wants
    scored and receives their summaries; `drive` runs several descents in lock step and pools their
    requests into one batch, so every core stays busy."""

    def __init__(self, runner, log, deadline):
        self.runner = runner
        self.log = log
        self.deadline = deadline
        self.seen = {}  # key -> summary, every setting evaluated

    def out_of_time(self):
        return time.time() > self.deadline

    def evaluate(self, cfgs):
        res = self.runner.evaluate(cfgs)
        self.seen.update(res)
        return res

    def drive(self, descents):
        results = [None] * len(descents)
        pending = {}
        for i, g in enumerate(descents):
            try:
                pending[i] = next(g)
            except StopIteration as stop:
                results[i] = stop.value
        while pending:
            res = self.evaluate([c for req in pending.values() for c in req])
            nxt = {}
            for i, req in pending.items():
                try:
                    nxt[i] = descents[i].send(res)
                except StopIteration as stop:
                    results[i] = stop.value
            pending = nxt
        return results

    def descend(self, cfg, axes_of, label, steps=(0.5, 0.25), span=1, rounds_per_step=2):
        """From cfg, per round: score every axis's neighbours at once; apply every improving move
        together and keep that when it beats the best single move (else the single move). A step
        is left once a round gains less than 0.01 dB or after rounds_per_step rounds. Returns the
        best summary."""
        res = yield [cfg]
        best = res[key_of(cfg)]
        for step in steps:
            for _ in range(rounds_per_step):
                if self.out_of_time():
                    self.log(f"  [{label}] stopped: time")
                    return best
                axes = axes_of(best["cfg"])
                cands = {a.name(): a.neighbours(best["cfg"], step, span) for a in axes}
                res = yield [c for cs in cands.values() for c in cs]
                moves = []
                for a in axes:
                    if not cands[a.name()]:
                        continue
                    top = max((res[key_of(c)] for c in cands[a.name()]), key=lambda r: r["mean"])
                    if top["mean"] > best["mean"]:
                        moves.append((a, top))
                if not moves:
                    self.log(f"  [{label}] step {step}: no move, {best['mean']:.3f} dB")
                    break
                single = max(moves, key=lambda m: m[1]["mean"])[1]
                chosen = single
                if len(moves) > 1:
                    combined = copy.deepcopy(best["cfg"])
                    for a, top in moves:
                        combined = a._set(combined, get(top["cfg"], a.path))
                    res = yield [combined]
                    if res[key_of(combined)]["mean"] > single["mean"]:
                        chosen = res[key_of(combined)]
                gain = chosen["mean"] - best["mean"]
                changed = ", ".join(f"{a.name()} {num(get(best['cfg'], a.path))}->{num(get(chosen['cfg'], a.path))}"
                                    for a in axes if get(chosen["cfg"], a.path) != get(best["cfg"], a.path))
                self.log(f"  [{label}] step {step}: {changed}; {chosen['mean']:.3f} dB (+{gain:.3f})")
                best = chosen
                if gain < 0.01:
                    break
        return best


# ---------------------------------------------------------------------------------------------
# Tables


def fmt_row(cells):
    return "| " + " | ".join(cells) + " |"


def table(header, rows, align=None):
    align = align or ["---"] + ["---:"] * (len(header) - 1)
    return "\n".join([fmt_row(header), fmt_row(align)] + [fmt_row(r) for r in rows])


def mean_or_dash(values, fmt="{:.0f}"):
    v = [x for x in values if x is not None]
    return fmt.format(np.mean(v)) if v else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--glim", default=os.path.join(HERE, "..", "build", "cli", "glim"))
    ap.add_argument("--workdir", default=os.path.join(HERE, "..", "out", "studies"))
    ap.add_argument("-j", "--workers", type=int, default=os.cpu_count())
    ap.add_argument("--minutes", type=float, default=14.0,
                    help="wall-time budget of phases 1-2 (the budget and bound tables come after)")
    ap.add_argument("--size", default="256x256", help="test image size ROWSxCOLS")
    args = ap.parse_args()
    t_start = time.time()
    os.makedirs(args.workdir, exist_ok=True)
    rows, cols = testset.parse_size(args.size)
    manifest_path = os.path.join(args.workdir, "testset", "manifest.json")
    stale = True
    if os.path.exists(manifest_path):
        m = testset.load(args.workdir)
        stale = (m["rows"], m["cols"]) != (rows, cols)
    if stale:
        testset.build(args.workdir, rows, cols)

    lines_out = []

    def log(msg):
        print(msg, flush=True)
        lines_out.append(msg)

    # The bar to beat: Münch et al. with its own best single setting on the same set.
    names_m, inputs, mres = munch.search(args.workdir, args.workers)
    mbest = max(mres, key=lambda p: np.mean(mres[p]))
    munch_scores = mres[mbest]
    log(f"Münch best: {munch.fmt_params(mbest)}  mean {np.mean(munch_scores):.3f} dB "
        f"(input {np.mean(inputs):.3f} dB)")

    runner = Runner(os.path.abspath(args.glim), args.workdir, args.workers)
    names = [it["name"] for it in runner.items]
    assert names == names_m
    search = Search(runner, log, t_start + 60 * args.minutes)

    builtin = search.evaluate([{"builtin": True}])["builtin"]
    log(f"glim as built: mean {builtin['mean']:.3f} dB, {np.mean(builtin['seconds']):.2f} s/image")
    if builtin["errors"]:
        log("  errors: " + builtin["errors"][0])

    # Start values: a preliminary pass of this study on the same set (decade grids of the two
    # weights of line + dirac, then a sequential descent). The descent below checks them.
    eps0, bound0, it0, prec0 = 1e-3, 1.0, 300, 1e-3
    L, W, la, da = 64.0, 1.0, 300.0, 100.0

    def setting(filters):
        return {"filters": filters, "epsilon": eps0, "iterations": it0, "precision": prec0, "bound": bound0}

    def axes_fixed(*axes):
        return lambda cfg: list(axes)

    # Per set: every weight and every line length is tuned (pairs at +-15 degrees tied); widths
    # and epsilon are left to phase 2. Start weights of the other penalties: alpha*|x| matches
    # (alpha/2)*x^2 in slope at the coefficients' typical size, a few hundredths of the range.
    def A(*i):
        return Axis(*[("filters", k, "alpha") for k in i], lo=1e-6, hi=1e6)

    def Len(*i):
        return Axis(*[("filters", k, "length") for k in i], octaves=True, lo=2.0, hi=4096.0)

    structures = {
        "dirac alone (TV denoising)": (setting([dirac(da)]), [A(0)]),
        "line alone": (setting([line(0.0, W, L, la)]), [A(0), Len(0)]),
        "line + dirac": (setting([line(0.0, W, L, la), dirac(da)]), [A(0), A(1), Len(0)]),
        "line(abs) + dirac": (setting([line(0.0, W, L, la / 100, penalty=1), dirac(da)]), [A(0), A(1), Len(0)]),
        "line(bound) + dirac": (setting([line(0.0, W, L, 3e-3, penalty=3), dirac(da)]), [A(0), A(1), Len(0)]),
        "line + dirac(abs)": (setting([line(0.0, W, L, la), dirac(da / 16, penalty=1)]), [A(0), A(1), Len(0)]),
        "2 lengths + dirac": (setting([line(0.0, W, L / 4, la), line(0.0, W, 4 * L, 3 * la), dirac(da)]),
                              [A(0), A(1), A(2), Len(0), Len(1)]),
        "3 lengths + dirac": (setting([line(0.0, W, L / 8, la), line(0.0, W, L / 2, la), line(0.0, W, 4 * L, 3 * la),
                                       dirac(da)]),
                              [A(0), A(1), A(2), A(3), Len(0), Len(1), Len(2)]),
        "line 0, +-15 deg + dirac": (setting([line(0.0, W, L, la), line(15.0, W, L, 10 * la), line(-15.0, W, L, 10 * la),
                                              dirac(da)]),
                                     [A(0), A(1, 2), A(3), Len(0), Len(1, 2)]),
        "line + gabor(0 deg, T=8) + dirac": (setting([line(0.0, W, L, la), gabor(0.0, 8.0, 32.0, L, 3 * la), dirac(da)]),
                                             [A(0), A(1), A(2), Len(0)]),
    }
    log(f"\nPhase 1: filter sets, weights and line lengths tuned per set (start: line l={num(L)}, w={num(W)}, "
        f"alpha {num(la)}; dirac alpha {num(da)}; epsilon {num(eps0)}, bound {num(bound0)}, {it0} it, "
        f"precision {num(prec0)})")
    descents = [search.descend(c0, axes_fixed(*axes), name, steps=(0.5,), span=1, rounds_per_step=3)
                for name, (c0, axes) in structures.items()]
    struct_best = dict(zip(structures, search.drive(descents)))
    for name, b in sorted(struct_best.items(), key=lambda kv: -kv[1]["mean"]):
        log(f"  {b['mean']:.3f} dB  {name}")

    finalists = sorted(struct_best, key=lambda n: -struct_best[n]["mean"])[:2]
    log(f"\nPhase 2: the two best sets ({'; '.join(finalists)}) on every axis")
    finals = search.drive([search.descend(struct_best[n]["cfg"], all_axes, n, steps=(0.5, 0.25), span=1,
                                          rounds_per_step=2) for n in finalists])
    final_best = dict(zip(finalists, finals))
    winner_name = max(final_best, key=lambda n: final_best[n]["mean"])
    best = final_best[winner_name]
    cfg = best["cfg"]
    log(f" winner: {winner_name}, {best['mean']:.3f} dB")

    log("\nPhase 3: budget")
    budget_cfgs = []
    for it in (100, 200, 300, 500):
        for prec in (1e-2, 3e-3, 1e-3, 1e-4):
            budget_cfgs.append(with_value(with_value(cfg, ("iterations",), it), ("precision",), prec))
    budget = search.evaluate(budget_cfgs)
    top = max(s["mean"] for s in budget.values())
    # Among budgets within 0.05 dB of the best: those where the gap test ends every run (so the
    # precision, not the budget, decides), then the fewest iterations, then the smallest budget.
    ok = [s for s in budget.values() if s["mean"] >= top - 0.05]
    stopped = [s for s in ok if all(s["converged"])]
    chosen = min(stopped or ok, key=lambda s: (round(np.mean(s["iterations"])), s["cfg"]["iterations"]))
    log(f" best budget mean {top:.3f} dB; chosen {chosen['cfg']['iterations']} it, precision "
        f"{num(chosen['cfg']['precision'])}: {chosen['mean']:.3f} dB, {np.mean(chosen['seconds']):.2f} s/image")
    cfg = chosen["cfg"]
    best = chosen

    log("\nPhase 4: bound C, for the chosen set and for the absolute-value penalty on the line")
    abs_cfg = copy.deepcopy(struct_best["line(abs) + dirac"]["cfg"])
    abs_cfg["iterations"], abs_cfg["precision"] = cfg["iterations"], cfg["precision"]
    bounds = [0.1, 0.25, 1.0, 10.0, 1000.0]
    bound_cfgs = ([("line(abs) + dirac", with_value(abs_cfg, ("bound",), b)) for b in bounds]
                  + [("line(abs) + dirac, 1000 it", with_value(with_value(abs_cfg, ("bound",), b), ("iterations",), 1000))
                     for b in (1.0, 1000.0)]
                  + [("chosen", with_value(cfg, ("bound",), b)) for b in bounds])
    bound_runs = search.evaluate([c for _, c in bound_cfgs])

    # Defaults are typed by people: round to plain numbers (weights to one significant digit,
    # lengths to whole pixels, then also every width 1) and keep the plainest that loses under
    # 0.02 dB against the searched optimum.
    log("\nPhase 5: plain values")

    def plain(c, unit_width):
        c = copy.deepcopy(c)
        for f in c["filters"]:
            f["alpha"] = float(f"{f['alpha']:.0e}")
            if "length" in f:
                f["length"] = float(round(f["length"]))
            if unit_width and f["kind"] == "line":
                f["width"] = 1.0
        return c

    searched = best
    plain_cfgs = [plain(cfg, True), plain(cfg, False)]
    # Cheaper sets for the closing note, at the chosen budget: the other finalist and line + dirac.
    alternatives = {n: plain(with_value(with_value(b["cfg"], ("iterations",), cfg["iterations"]), ("precision",),
                                        cfg["precision"]), False)
                    for n, b in list(final_best.items()) + [("line + dirac", struct_best["line + dirac"])]
                    if n != winner_name}
    plain_runs = search.evaluate(plain_cfgs + list(alternatives.values()))
    for c in plain_cfgs:
        r = plain_runs[key_of(c)]
        keep = r["mean"] >= searched["mean"] - 0.02
        log(f" {describe(c)}: {r['mean']:.3f} dB{' (kept)' if keep else ''}")
        if keep:
            cfg, best = c, r
            break
    # Time without the load of the parallel search: one run at a time, on every fourth image.
    def time_alone(c):
        seconds = []
        out = os.path.join(runner.tmp, "alone.tif")
        for it in runner.items[::4]:
            t0 = time.perf_counter()
            subprocess.run([runner.glim, "denoise", it["noisy"], "-o", out, "-j", "1", "-q"] + cli_args(c),
                           check=True, capture_output=True)
            seconds.append(time.perf_counter() - t0)
            os.remove(out)
        return float(np.mean(seconds))

    quiet_seconds = time_alone(cfg)
    alone = {n: time_alone(c) for n, c in alternatives.items()}
    log(f" one run at a time: {quiet_seconds:.2f} s per image")
    eps, bound = eps0, bound0

    # -----------------------------------------------------------------------------------------
    # Report
    elapsed = time.time() - t_start
    md = ["# glim defaults study", ""]
    md.append(f"Test set: {len(names)} images {rows}x{cols} ({', '.join(testset.TEXTURES)} x "
              f"{', '.join(testset.NOISES)}), 12-bit range, white noise {testset.WHITE_FRACTION:.1%} of range on top. "
              "PSNR in dB, peak = max - min of the clean image; every method uses one setting for all images.")
    md.append("")
    md.append(f"glim binary: {os.path.abspath(args.glim)} (sha256 {runner.binary_hash[:12]}, built "
              f"{time.strftime('%Y-%m-%d %H:%M', time.gmtime(os.path.getmtime(runner.glim)))} UTC), "
              f"run as `glim denoise IN -o OUT -j 1 -q --record R.json [settings]`.")
    md.append("")
    md.append(f"Chosen defaults: **{describe(cfg)}** - mean PSNR **{best['mean']:.2f} dB**; "
              f"{np.mean(quiet_seconds):.2f} s per 256x256 image run alone ({np.mean(best['seconds']):.2f} s "
              f"with {args.workers} runs in parallel).")
    if cfg is not searched["cfg"]:
        md.append(f"(Plain values for the searched optimum {describe(searched['cfg'])}: {searched['mean']:.2f} dB.)")
    md.append(f"Münch et al. best: **{munch.fmt_params(mbest)}** - mean PSNR **{np.mean(munch_scores):.2f} dB**.")
    md.append(f"Input: {np.mean(inputs):.2f} dB. glim as built (no options): {builtin['mean']:.2f} dB.")
    md.append("")
    md.append("Cheaper sets at the same budget (plain values):")
    md.append("")
    md.append(table(["set", "setting", "mean PSNR", "s/image run alone", "s/image (loaded)"],
                    [[n, describe(c), f"{plain_runs[key_of(c)]['mean']:.2f}",
                      f"{alone[n]:.2f}",
                      f"{np.mean(plain_runs[key_of(c)]['seconds']):.2f}"] for n, c in alternatives.items()],
                    ["---", "---", "---:", "---:", "---:"]))
    md.append("")
    md.append("## Per image (PSNR, dB)")
    md.append("")
    rows_t = []
    for i, n in enumerate(names):
        rows_t.append([n, f"{inputs[i]:.2f}", f"{munch_scores[i]:.2f}", f"{builtin['psnr'][i]:.2f}"
                       if builtin['psnr'][i] is not None else "-", f"{best['psnr'][i]:.2f}",
                       str(best["iterations"][i] if best["iterations"][i] is not None else "-"),
                       f"{best['seconds'][i]:.2f}"])
    rows_t.append(["**mean**", f"**{np.mean(inputs):.2f}**", f"**{np.mean(munch_scores):.2f}**",
                   f"**{builtin['mean']:.2f}**", f"**{best['mean']:.2f}**",
                   mean_or_dash(best["iterations"]), f"{np.mean(best['seconds']):.2f}"])
    md.append(table(["image", "input", "Münch best", "glim as built", "glim chosen", "iterations", "s (loaded)"],
                    rows_t))
    md.append("")
    md.append("Mean per noise kind and per texture:")
    md.append("")
    rows_t = []
    for group in list(testset.NOISES) + list(testset.TEXTURES):
        idx = [i for i, n in enumerate(names) if n.endswith("_" + group) or n.startswith(group + "_")]
        rows_t.append([group, f"{np.mean([inputs[i] for i in idx]):.2f}", f"{np.mean([munch_scores[i] for i in idx]):.2f}",
                       f"{np.mean([builtin['psnr'][i] for i in idx]):.2f}", f"{np.mean([best['psnr'][i] for i in idx]):.2f}"])
    md.append(table(["group", "input", "Münch best", "glim as built", "glim chosen"], rows_t))
    md.append("")
    md.append(f"## Filter sets (weights and line lengths tuned per set; width {num(W)}, epsilon {num(eps0)}, "
              f"bound {num(bound0)}, {it0} it, precision {num(prec0)})")
    md.append("")
    md.append(table(["set", "tuned setting", "mean PSNR", "s/image (loaded)"],
                    [[n, describe(s["cfg"]), f"{s['mean']:.2f}", f"{np.mean(s['seconds']):.2f}"]
                     for n, s in sorted(struct_best.items(), key=lambda kv: -kv[1]["mean"])],
                    ["---", "---", "---:", "---:"]))
    md.append("")
    md.append("Then on every axis (weights, lengths, widths, epsilon):")
    md.append("")
    md.append(table(["set", "tuned setting", "mean PSNR"],
                    [[n, describe(s["cfg"]), f"{s['mean']:.2f}"] for n, s in final_best.items()],
                    ["---", "---", "---:"]))
    md.append("")
    md.append("## Budget (chosen filters and weights)")
    md.append("")
    rows_t = []
    for s in budget_cfgs:
        r = budget[key_of(s)]
        conv = [c for c in r["converged"] if c is not None]
        rows_t.append([str(s["iterations"]), num(s["precision"]), f"{r['mean']:.2f}",
                       mean_or_dash(r["iterations"]), f"{sum(conv)}/{len(conv)}" if conv else "-",
                       f"{np.mean(r['seconds']):.2f}"])
    md.append(table(["iterations", "precision", "mean PSNR", "mean iterations run", "stopped by gap",
                     "s/image (loaded)"], rows_t))
    md.append("")
    md.append("Rule: among budgets within 0.05 dB of the best, those where the gap test ended every run, "
              "then the fewest iterations, then the smallest budget.")
    md.append("")
    md.append("## Bound C (range units)")
    md.append("")
    rows_t = []
    for label, c in bound_cfgs:
        r = bound_runs[key_of(c)]
        conv = [x for x in r["converged"] if x is not None]
        ratios = [x for x in r["gap_ratio"] if x is not None]
        rows_t.append([label, num(c["bound"]), str(c["iterations"]), f"{r['mean']:.2f}", mean_or_dash(r["iterations"]),
                       f"{sum(conv)}/{len(conv)}" if conv else "-",
                       f"{np.median(ratios):.1e}" if ratios else "-", f"{np.mean(r['seconds']):.2f}"])
    md.append(table(["filters", "C", "budget", "mean PSNR", "mean iterations run", "stopped by gap",
                     "median final gap / initial gap", "s/image (loaded)"],
                    rows_t, ["---"] + ["---:"] * 7))
    md.append("")
    md.append(f"## Runner-up settings (at the search budget: {it0} it, precision {num(prec0)}, bound {num(bound0)})")
    md.append("")
    ranked = sorted((v for v in search.seen.values() if not v["cfg"].get("builtin")
                     and v["cfg"]["iterations"] == it0 and v["cfg"]["precision"] == prec0
                     and v["cfg"]["bound"] == bound0), key=lambda v: -v["mean"])
    md.append(table(["rank", "setting", "mean PSNR", "s/image (loaded)"],
                    [[str(i + 1), describe(v["cfg"]), f"{v['mean']:.2f}", f"{np.mean(v['seconds']):.2f}"]
                     for i, v in enumerate(ranked[:12])], ["---:", "---", "---:", "---:"]))
    md.append("")
    md.append(f"Command line of the chosen setting: `glim denoise IN -o OUT {' '.join(cli_args(cfg))}`")
    md.append("")
    md.append(f"{len(search.seen)} settings evaluated, {runner.runs_done} glim runs in this session "
              f"({runner.run_seconds:.0f} s of batches), study wall time {elapsed / 60:.1f} min on "
              f"{args.workers} workers.")
    md.append("")
    md.append("## Search log")
    md.append("")
    md.append("```")
    md.extend(lines_out)
    md.append("```")
    text = "\n".join(md) + "\n"
    with open(os.path.join(args.workdir, "defaults_results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.workdir, "defaults_chosen.json"), "w") as f:
        json.dump({"chosen": canonical(cfg), "mean_psnr": best["mean"],
                   "command": cli_args(cfg)}, f, indent=1)
    print("\n" + text)
    runner.close()


if __name__ == "__main__":
    sys.exit(main())
