#!/usr/bin/python3
"""Does glim's default generalise? glim against the published destripers on the study set of
generalisation_set.py, one part at a time.

Per image of the part (the tuning part unless `--part held_out`, or `--part held_out_2` for the
second held-out part, is given):
- the input;
- the peers (peers.py): pystripe's filter_streaks and algotom's stripe removers, each at its
  documented defaults and at each setting of a small grid, and this project's Münch et al.
  filter and FFT notch over their grids. The best grid setting is chosen per image by the score
  against the clean image: an oracle choice, in the peers' favour. Each peer gets the image
  turned so that the stripes (the manifest's first angle) run its way, and 8-bit, 12-bit and
  float data scaled into the range it expects and back; a peer that raises scores as the input,
  its error recorded;
- glim as the command line runs it, `glim denoise IN -o OUT -j 1 -q --record REC.json ARGS`, for
  each named variant of ARGS: `former default` (--filter default), `auto` (no arguments), `auto
  --keep-white-noise` (only where `glim denoise --help` lists the flag), any `--variant
  NAME=ARGS`, and the oracle: the solve handed the generating filter (oracle.py, a `file:` filter
  from the true pattern's periodogram, its weights searched per image); with the model auto
  chose, the iterations, whether the gap test stopped the run, the wall time, and the wall time
  of `glim model IN` alone.
Every method is scored against the clean image (psnr) and against the unstriped image, the
clean content with the same noise but no stripes (psnr_unstriped: the aim of a method that
removes the stripes alone), with the region RMSE over a light-sheet plane's tissue and the
fraction by which each dead column was restored (generalisation_score.py).

    /usr/bin/python3 studies/generalisation_study.py [--part tuning|held_out|held_out_2] [-j 6]
        [--glim build/cli/glim] [--workdir out/studies] [--variant NAME=ARGS ...]

writes WORKDIR/generalisation_<part>.md (also printed) and WORKDIR/generalisation_<part>.json
(every score). The set is built into WORKDIR/generalisation if it is missing. Every run is cached
in WORKDIR/generalisation_runs.json, keyed by the method, its setting, the image's files' hash and
the peers' sources' hash (glim: the hash of a private copy of the binary), so a rerun is instant
and a changed peer, image or binary runs afresh.
"""

import os

# The peers' numerical libraries get one thread each: the study runs images in parallel.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import concurrent.futures as cf  # noqa: E402
import hashlib  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import multiprocessing  # noqa: E402
import re  # noqa: E402
import shlex  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import tifffile  # noqa: E402

import defaults_study  # noqa: E402
import generalisation_score  # noqa: E402
import generalisation_set  # noqa: E402
import oracle  # noqa: E402
import peers  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
KEEP_NOISE_FLAG = "--keep-white-noise"
# The glim variants every report has; `None` arguments: left out, reported as n/a.
FORMER, AUTO, KEEP = "former default", "auto", "auto --keep-white-noise"
GOAL_OVER_PEERS_DB = 3.0  # auto's mean PSNR over the per-image best of the peers' grids
GOAL_BELOW_PEERS_DB = 1.0  # no image this far below the peers' best
GOAL_BELOW_FORMER_DB = 0.3  # no image this far below the former default
GOAL_CLEAN_DB = 40.0  # an image without stripes comes back within this PSNR of the input
GOAL_DEAD = 0.9  # the fraction by which a dead column is restored
# The oracle's weights, b of alpha = b / sigma^2: wider than oracle.py's own grid, as the best b
# of this set's light-sheet planes and sinograms lies at that grid's corners.
ORACLE_PATTERN_B = (0.03, 0.1, 0.3, 1.0, 3.0, 10.0, 30.0, 100.0)
ORACLE_DIRAC_B = (0.001, 0.003, 0.01, 0.03, 0.1, 0.3, 1.0, 3.0)


# ---- small helpers ----


def stripes_horizontal(item):
    """Whether the manifest's first stripe angle (degrees from vertical) is nearer horizontal
    than vertical; an image without stripes counts as vertical."""
    angles = item["facts"].get("angles_deg") or [0.0]
    folded = abs((angles[0] + 90.0) % 180.0 - 90.0)
    return folded > 45.0


def file_hash(paths):
    h = hashlib.sha256()
    for p in paths:
        with open(p, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def image_id(item):
    """The image's name and a hash of every file it is run on and scored against."""
    paths = [item[k] for k in ("noisy", "clean", "unstriped", "pattern") if item.get(k)]
    if item["region"].get("mask"):
        paths.append(item["region"]["mask"])
    return f"{item['name']}@{file_hash(paths)[:12]}"


def finite(v):
    return v is not None and math.isfinite(v)


def rank_value(result, key):
    """A result's score under `key`, higher is better (-inf where missing)."""
    v = result["scores"].get(key) if result else None
    if not finite(v):
        return math.inf if v == math.inf else -math.inf
    return -v if key == "region_rmse" else v


def best(entries, key):
    """The (label, result) of `entries` with the best score under `key`, or (None, None)."""
    entries = [(label, r) for label, r in entries if r is not None]
    return max(entries, key=lambda e: rank_value(e[1], key)) if entries else (None, None)


def mean(values):
    """Mean over the finite values (an image equal to its reference has an infinite PSNR)."""
    v = [x for x in values if finite(x)]
    return float(np.mean(v)) if v else None


def mean_text(values):
    """mean(values) for a table: inf where every value is infinite, n/a where there is none."""
    m = mean(values)
    if m is not None:
        return fmt(m)
    return "inf" if values and all(x == math.inf for x in values) else "n/a"


def plain(value):
    """JSON without infinities or NaNs: they become null."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def fmt(v, spec="{:.2f}"):
    if v is None:
        return "-"
    if isinstance(v, float) and math.isinf(v):
        return "inf"
    return spec.format(v)


SHORT = {"filter_streaks": "pystripe", "munch": "Münch", "notch": "notch"}


def short_method(name):
    if name in SHORT:
        return SHORT[name]
    return "algotom " + name.replace("remove_stripe_based_", "").replace("remove_", "")


def abbreviate_model(lines):
    """A noise model's descriptions in a few characters each: kind and angle (gabor: period)."""
    if lines is None:
        return "-"
    if not lines:
        return "none"
    out = []
    for line in lines:
        kind, _, keys = line.partition(":")
        values = dict(kv.split("=", 1) for kv in keys.split(",") if "=" in kv)
        text = kind
        if "angle" in values:
            text += f" {float(values['angle']):.3g}°"
        if kind == "gabor" and "period" in values:
            text += f" T{float(values['period']):.3g}"
        if values.get("penalty") in ("1", "abs"):
            text += " abs"
        out.append(text)
    return " + ".join(out)


class Cache:
    """Results by key, kept in one JSON file, written atomically."""

    def __init__(self, path):
        self.path, self.lock, self.runs = path, threading.Lock(), {}
        if os.path.exists(path):
            with open(path) as f:
                self.runs = json.load(f)["runs"]

    def __contains__(self, key):
        return key in self.runs

    def __getitem__(self, key):
        return self.runs[key]

    def put(self, key, value):
        with self.lock:
            self.runs[key] = value

    def save(self):
        with self.lock:
            text = json.dumps({"runs": self.runs})
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.path)


# ---- the peers, in a pool of processes ----


def _quiet():
    warnings.simplefilter("ignore")
    np.seterr(all="ignore")


def _peer_task(task):
    """Every setting of one method on one image: [(key, {"scores", "seconds", "error"?})]."""
    item, method_name, settings = task
    refs = generalisation_score.references(item)
    method = peers.BY_NAME[method_name]
    full = generalisation_set.SAMPLES[item["sample"]][3]
    horizontal = stripes_horizontal(item)
    out = []
    for key, (label, setting) in settings:
        t0 = time.perf_counter()
        result = {}
        try:
            restored = peers.apply(method, setting, refs["noisy"], full, horizontal,
                                   lambda a: generalisation_set.quantise(a, item["sample"]))
            if not np.all(np.isfinite(restored)):
                raise ValueError("non-finite values in the result")
        except Exception as e:  # a peer that refuses an image scores as the input
            restored, result["error"] = refs["noisy"], f"{type(e).__name__}: {e}"[:300]
        result["seconds"] = time.perf_counter() - t0
        result["scores"] = generalisation_score.score(item, restored, refs)
        out.append((key, result))
    return out


def peer_key(method, label, iid):
    return f"peer|{method.name}|{label}|{iid}|{peers.sources_hash()[:16]}"


def run_peers(items, ids, cache, workers, log):
    """Runs every peer setting missing from the cache; returns how many ran."""
    tasks = []
    for item in sorted(items, key=lambda it: -it["rows"] * it["cols"]):
        for m in peers.METHODS:
            missing = [(peer_key(m, label, ids[item["name"]]), (label, s)) for label, s in m.settings()]
            missing = [(k, ls) for k, ls in missing if k not in cache]
            if missing:
                tasks.append((item, m.name, missing))
    count = sum(len(t[2]) for t in tasks)
    if not tasks:
        return 0
    log(f"peers: {count} runs in {len(tasks)} tasks on {workers} processes")
    last_save = time.time()
    with multiprocessing.Pool(workers, initializer=_quiet) as pool:
        for i, results in enumerate(pool.imap_unordered(_peer_task, tasks)):
            for key, result in results:
                cache.put(key, result)
            if time.time() - last_save > 30:
                cache.save()
                last_save = time.time()
                log(f"  {i + 1}/{len(tasks)} tasks")
    cache.save()
    return count


def peer_results(item, iid, cache):
    """{method name: {label: result}} for one image."""
    return {m.name: {label: cache[peer_key(m, label, iid)] for label, _ in m.settings()} for m in peers.METHODS}


# ---- glim, one process per run, runs in parallel ----


class Glim:
    """A private copy of the binary (a rebuild meanwhile cannot mix versions), its runs cached."""

    def __init__(self, binary, workdir, cache, workers):
        self.binary = os.path.join(workdir, "glim-generalisation")
        shutil.copy2(binary, self.binary)
        with open(self.binary, "rb") as f:
            self.hash = hashlib.sha256(f.read()).hexdigest()
        self.cache, self.workers = cache, workers
        self.help = subprocess.run([self.binary, "denoise", "--help"], capture_output=True, text=True).stdout
        self.tmp = tempfile.mkdtemp(prefix="glim_generalisation_", dir=workdir)
        self.runs_done = 0

    def has_option(self, flag):
        return re.search(rf"(^|[\s,]){re.escape(flag)}(?![\w-])", self.help, re.M) is not None

    def key(self, args, iid):
        return f"glim|{self.hash[:16]}|{shlex.join(args)}|{iid}"

    def model_key(self, iid):
        return f"glim model|{self.hash[:16]}|{iid}"

    def _denoise(self, args, item):
        tag = hashlib.sha1((shlex.join(args) + item["name"]).encode()).hexdigest()[:16]
        out, rec = os.path.join(self.tmp, tag + ".tif"), os.path.join(self.tmp, tag + ".json")
        source, log_offset = item["noisy"], None
        if args[:1] == [LOG_DOMAIN]:
            # The multiplicative model measured: glim on log(I + c), c a hundredth of the span
            # (zeros have a log), and exp back.
            args = args[1:]
            noisy = tifffile.imread(item["noisy"]).astype(np.float64)
            log_offset = max(0.01 * float(noisy.max() - noisy.min()), 1e-6) - min(0.0, float(noisy.min()))
            source = os.path.join(self.tmp, tag + "_log.tif")
            tifffile.imwrite(source, np.log(noisy + log_offset).astype(np.float32))
        cmd = [self.binary, "denoise", source, "-o", out, "-j", "1", "-q", "--record", rec] + args
        t0 = time.perf_counter()
        proc = subprocess.run(cmd, capture_output=True, text=True)
        result = {"seconds": time.perf_counter() - t0}
        refs = generalisation_score.references(item)
        if proc.returncode != 0 or not os.path.exists(out):
            result["error"] = (proc.stderr or proc.stdout).strip()[-300:] or f"exit {proc.returncode}"
            restored = refs["noisy"]
        else:
            restored = tifffile.imread(out)
            if log_offset is not None:
                restored = np.exp(restored.astype(np.float64)) - log_offset
        if os.path.exists(rec):
            with open(rec) as f:
                s = json.load(f)["slices"][0]
            result.update({"iterations": s.get("lastIteration"), "converged": s.get("converged"),
                           "solve_seconds": s.get("seconds"), "method": s.get("method"),
                           "fell_back": s.get("fellBack"), "model": s.get("model")})
        result["scores"] = generalisation_score.score(item, restored, refs)
        for p in (out, rec, source if log_offset is not None else None):
            if p is None:
                continue
            if os.path.exists(p):
                os.remove(p)
        return result

    def _model(self, item):
        t0 = time.perf_counter()
        proc = subprocess.run([self.binary, "model", item["noisy"]], capture_output=True, text=True)
        result = {"seconds": time.perf_counter() - t0, "model": proc.stdout.split()}
        if proc.returncode != 0:
            result["error"] = (proc.stderr or proc.stdout).strip()[-300:]
        return result

    def run(self, jobs, log):
        """jobs: [(key, args or None for `glim model`, item)]; runs those missing from the cache."""
        jobs = list({k: (k, a, it) for k, a, it in jobs if k not in self.cache}.values())
        if not jobs:
            return
        log(f"glim: {len(jobs)} runs, {self.workers} at a time")
        jobs.sort(key=lambda j: -j[2]["rows"] * j[2]["cols"])
        with cf.ThreadPoolExecutor(max_workers=self.workers) as ex:
            futures = {ex.submit(self._model if a is None else self._denoise, *([it] if a is None else [a, it])): k
                       for k, a, it in jobs}
            for fut in cf.as_completed(futures):
                self.cache.put(futures[fut], fut.result())
        self.runs_done += len(jobs)
        self.cache.save()

    def process_start_seconds(self):
        """The median wall time of `glim --version`: what every run's wall time includes."""
        times = []
        for _ in range(5):
            t0 = time.perf_counter()
            subprocess.run([self.binary, "--version"], capture_output=True)
            times.append(time.perf_counter() - t0)
        return float(np.median(times))

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.remove(self.binary)


def oracle_grid(item, folder):
    """oracle.py's grid for one image, or [] for an image without stripes. The white noise's std
    is the unstriped image's difference from the clean one (photon and read noise too; none for
    algotom's sinograms, whose clean image keeps its noise)."""
    if not item.get("pattern"):
        return []
    read = lambda key: tifffile.imread(item[key]).astype(np.float64)  # noqa: E731
    white = float(np.std(read("unstriped") - read("clean")))
    return oracle.grid(item["name"], read("noisy"), read("pattern"), white, item["generator"] == "dead_columns", folder,
                       pattern_b=ORACLE_PATTERN_B, dirac_b=ORACLE_DIRAC_B)


def oracle_note(entries, b):
    """The oracle's chosen weights, marked `edge` where one is at the end of its grid."""
    edge = any(b[i] in (min(e["b"][i] for e in entries), max(e["b"][i] for e in entries)) for i in (0, 1))
    return f"b {b[0]:g}, {b[1]:g}" + (" edge" if edge else "")


# ---- the rows of the report ----


def columns(row, key, variants):
    """The report's columns for one image under score `key`: {column: (value, note)}."""
    p = row["peers"]
    value = lambda r: r["scores"].get(key) if r else None  # noqa: E731
    algotom = [(m.name, p[m.name]["defaults"]) for m in peers.METHODS if m.peer == "algotom"]
    a_label, a_best = best(algotom, key)
    grid = [((m.name, label), r) for m in peers.METHODS for label, r in p[m.name].items()]
    g_label, g_best = best(grid, key)
    published = [e for e in grid if peers.BY_NAME[e[0][0]].peer in peers.PEERS]
    pub_label, pub_best = best(published, key)
    cols = {
        "input": (value(row["input"]), None),
        "pystripe defaults": (value(p["filter_streaks"]["defaults"]), None),
        "algotom defaults best": (value(a_best), short_method(a_label).replace("algotom ", "")),
        "peers' grid best": (value(g_best), f"{short_method(g_label[0])} {g_label[1]}"),
        "published peers' grid best": (value(pub_best), f"{short_method(pub_label[0])} {pub_label[1]}"),
        "Münch": (value(best(p["munch"].items(), key)[1]), None),
        "notch": (value(best(p["notch"].items(), key)[1]), None),
    }
    for name in variants:
        cols[name] = (value(row["glim"].get(name)), None)
    o_label, o_best = best([(tuple(o["b"]), o) for o in row["oracle"]], key)
    cols["oracle"] = (value(o_best), None if o_label is None else oracle_note(row["oracle"], o_label))
    return cols


def family_order(rows):
    return list(dict.fromkeys(r["family"] for r in rows))


def per_image_table(rows, key, variants, table):
    names = list(columns(rows[0], key, variants))
    header = ["image"] + names + ["auto's model"]
    body = []
    per_col = {n: [] for n in names}
    for r in rows:
        cols = columns(r, key, variants)
        cells = [r["short"]]
        for n in names:
            v, note = cols[n]
            per_col[n].append(v)
            if n in r["glim"] and r["glim"][n] is None:
                cells.append("n/a")
                continue
            cells.append(fmt(v) + (f" ({note})" if note and n in ("algotom defaults best", "peers' grid best", "oracle") else ""))
        auto = r["glim"].get(AUTO)
        cells.append(abbreviate_model(auto.get("model") if auto else None))
        body.append(cells)
    body.append(["**mean**"] + [f"**{mean_text(per_col[n])}**" for n in names] + [""])
    return table(header, body, ["---"] + ["---:"] * len(names) + ["---"]), per_col


def family_table(rows, key, variants, table):
    names = list(columns(rows[0], key, variants))
    body = []
    for fam in family_order(rows):
        mine = [r for r in rows if r["family"] == fam]
        values = {n: [columns(r, key, variants)[n][0] for r in mine] for n in names}
        body.append([fam, str(len(mine))] + [mean_text(values[n]) for n in names])
    return table(["family", "images"] + names, body, ["---", "---:"] + ["---:"] * len(names))


def runs_table(rows, table):
    body = []
    for r in rows:
        a, f, m = r["glim"].get(AUTO) or {}, r["glim"].get(FORMER) or {}, r["model"] or {}
        ratio = m.get("seconds") / a["solve_seconds"] if a.get("solve_seconds") and m.get("seconds") else None
        body.append([r["short"], fmt(a.get("iterations"), "{}"), "yes" if a.get("converged") else "no",
                     fmt(a.get("solve_seconds"), "{:.3f}"), fmt(a.get("seconds"), "{:.2f}"),
                     fmt(f.get("iterations"), "{}"), "yes" if f.get("converged") else "no", fmt(f.get("seconds"), "{:.2f}"),
                     fmt(m.get("seconds"), "{:.3f}"), fmt(ratio)])
    return table(["image", "auto last iteration", "auto gap stop", "auto solve s", "auto wall s", "former last iteration",
                  "former gap stop", "former wall s", "glim model wall s", "model / auto solve"], body)


def peer_times_table(rows, table):
    """Per method: its runs on this part, their total and slowest wall time (one process each)."""
    body = []
    for m in peers.METHODS:
        runs = [(r["short"], res["seconds"]) for r in rows for res in r["peers"][m.name].values()]
        slow = max(runs, key=lambda x: x[1])
        body.append([short_method(m.name), str(len(runs)), f"{sum(s for _, s in runs):.1f}", f"{slow[1]:.2f} ({slow[0]})"])
    return table(["method", "runs", "total s", "slowest s (image)"], body)


def goals(rows, variants, process_start):
    """The goals, computed from the numbers: (markdown lines, machine-readable dict)."""
    md, out = [], {}
    col = {r["name"]: columns(r, "psnr", variants) for r in rows}
    v = lambda r, n: col[r["name"]][n][0]  # noqa: E731
    verdict = lambda ok: "met" if ok else "**missed**"  # noqa: E731

    auto_mean = mean([v(r, AUTO) for r in rows])
    grid_mean = mean([v(r, "peers' grid best") for r in rows])
    pub_mean = mean([v(r, "published peers' grid best") for r in rows])
    ok = auto_mean is not None and grid_mean is not None and auto_mean >= grid_mean + GOAL_OVER_PEERS_DB
    md.append(f"1. Mean PSNR of auto {fmt(auto_mean)} dB against the per-image best of the peers' grids "
              f"{fmt(grid_mean)} dB (pystripe, algotom, Münch and notch; pystripe and algotom alone {fmt(pub_mean)} dB): "
              f"auto - peers {fmt(None if auto_mean is None else auto_mean - grid_mean, '{:+.2f}')} dB, goal at least "
              f"+{GOAL_OVER_PEERS_DB:g} dB: {verdict(ok)}.")
    out["auto_mean_psnr"], out["peers_grid_best_mean_psnr"], out["published_peers_grid_best_mean_psnr"] = auto_mean, grid_mean, pub_mean

    def below(name, ref, margin):
        hits = [(r["short"], v(r, name) - v(r, ref)) for r in rows
                if finite(v(r, name)) and finite(v(r, ref)) and v(r, name) < v(r, ref) - margin]
        text = "; ".join(f"{n} {d:+.2f}" for n, d in sorted(hits, key=lambda h: h[1])) or "none"
        return hits, text

    for label, ref, margin, field in (("more than 1 dB below the peers' grid best", "peers' grid best", GOAL_BELOW_PEERS_DB, "below_peers"),
                                      ("below the input", "input", 0.0, "below_input"),
                                      ("more than 0.3 dB below the former default", FORMER, GOAL_BELOW_FORMER_DB, "below_former")):
        hits, text = below(AUTO, ref, margin)
        md.append(f"2. Images where auto is {label}: {len(hits)} ({text}): {verdict(not hits)}.")
        out[field] = hits

    sinos = [r for r in rows if r["family"] == "sinogram"]
    if sinos:
        def alg_grid(r):
            entries = [((m.name, lab), res) for m in peers.METHODS if m.peer == "algotom" for lab, res in r["peers"][m.name].items()]
            return best(entries, "psnr")[1]["scores"]["psnr"]

        alg_grid_mean = mean([alg_grid(r) for r in sinos])
        for name in (KEEP, AUTO):
            if variants.get(name) is None:
                md.append(f"3. Sinograms, {name}: n/a (this binary's `glim denoise --help` does not list {KEEP_NOISE_FLAG}).")
                out["sinogram_" + name] = None
                continue
            m = mean([v(r, name) for r in sinos])
            wins = sum(v(r, name) >= v(r, "algotom defaults best") for r in sinos)
            md.append(f"3. Sinograms ({len(sinos)}), {name}: mean PSNR {fmt(m)} dB against algotom's grid best "
                      f"{fmt(alg_grid_mean)} dB ({fmt(m - alg_grid_mean, '{:+.2f}')} dB); at or above algotom's best method "
                      f"at its defaults on {wins} of {len(sinos)} images.")
            out["sinogram_" + name] = {"mean": m, "algotom_grid_best_mean": alg_grid_mean, "at_or_above_algotom_defaults": wins,
                                       "images": len(sinos)}

    sheets = [r for r in rows if r["family"] == "lightsheet"]
    ratios = {}
    for r in sheets:
        a = r["glim"].get(AUTO)
        ratios.setdefault(f"{r['rows']}x{r['cols']}", []).append(a["scores"]["region_rmse"] / r["input"]["scores"]["region_rmse"])
    parts = []
    for size in ("1024x1024", "2048x2048"):
        parts.append(f"{size}: {fmt(mean(ratios[size]), '{:.3f}')} ({len(ratios[size])} planes)" if size in ratios
                     else f"{size}: no plane of this size in this part")
    others = [f"{s}: {fmt(mean(x), '{:.3f}')} ({len(x)})" for s, x in ratios.items() if s not in ("1024x1024", "2048x2048")]
    md.append("4. Light-sheet tissue RMSE, auto / input: " + "; ".join(parts) + (f" (other sizes: {'; '.join(others)})" if others else "")
              + " (below 1: better than the input).")
    out["lightsheet_rmse_ratio"] = {s: mean(x) for s, x in ratios.items()}

    cleans = [r for r in rows if r["family"] == "clean"]
    if cleans:
        vals = [(r["short"], r["glim"][AUTO]["scores"]["psnr_vs_input"]) for r in cleans]
        worst = min(vals, key=lambda x: x[1] if finite(x[1]) else math.inf)
        low = [x for x in vals if finite(x[1]) and x[1] < GOAL_CLEAN_DB]
        md.append(f"5. Images without stripes ({len(cleans)}): PSNR of auto's output against its input, lowest {fmt(worst[1])} dB "
                  f"({worst[0]}), {len(low)} below {GOAL_CLEAN_DB:g} dB: {verdict(not low)}.")
        out["clean_psnr_vs_input"] = vals

    dead = [r for r in rows if r["glim"][AUTO]["scores"].get("dead_column_restored")]
    if dead:
        per = [(r["short"], r["glim"][AUTO]["scores"]["dead_column_restored"]) for r in dead]
        every = [f for _, fr in per for f in fr if finite(f)]
        low = [(n, float(np.mean(fr))) for n, fr in per if not np.mean(fr) >= GOAL_DEAD]
        md.append(f"6. Dead columns restored (auto), per image the mean over its dead columns: "
                  + "; ".join(f"{n} {np.mean(fr):.2f}" for n, fr in per)
                  + f"; {sum(f >= GOAL_DEAD for f in every)} of {len(every)} columns at {GOAL_DEAD:g} or more; "
                  f"every image's mean at least {GOAL_DEAD:g}: {verdict(not low)}.")
        out["dead_column_restored"] = per

    pairs = [(r["model"]["seconds"], r["glim"][AUTO].get("solve_seconds"), r["glim"][AUTO]["seconds"])
             for r in rows if r["model"] and r["glim"][AUTO].get("solve_seconds")]
    if pairs:
        est, solve, wall = (sum(p[i] for p in pairs) for i in range(3))
        med = float(np.median([p[0] / p[1] for p in pairs]))
        md.append(f"7. Estimation / solve: `glim model IN` wall time {est:.2f} s in all against auto's solve {solve:.2f} s "
                  f"(from the record) and its whole `glim denoise` {wall:.2f} s: {est / solve:.2f} of the solve overall, "
                  f"median per image {med:.2f}; each wall time includes a process start of about {process_start * 1000:.0f} ms.")
        out["estimation_seconds"], out["solve_seconds"], out["denoise_seconds"] = est, solve, wall
        out["estimation_over_solve"], out["estimation_over_solve_median"] = est / solve, med
    return md, out


# ---- main ----


# A variant's first argument that runs it on the log of the image (a multiplicative model).
LOG_DOMAIN = "@log"


def parse_variant(text):
    name, sep, args = text.partition("=")
    if not sep or not name.strip():
        raise argparse.ArgumentTypeError(f"--variant wants NAME=ARGS, got {text!r}")
    return name.strip(), shlex.split(args)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--part", choices=generalisation_set.PARTS, default="tuning",
                    help="the part to score (default tuning; a held-out part only when asked for)")
    ap.add_argument("--glim", default=os.path.join(HERE, "..", "build", "cli", "glim"))
    ap.add_argument("--workdir", default=os.path.join(HERE, "..", "out", "studies"))
    ap.add_argument("-j", "--jobs", type=int, default=min(6, os.cpu_count()))
    ap.add_argument("--variant", type=parse_variant, action="append", default=[], metavar="NAME=ARGS",
                    help="another glim variant: NAME for the report, ARGS added to `glim denoise` (repeatable); "
                         "ARGS starting with @log run glim on log(I + c) and take exp back")
    ap.add_argument("--only", metavar="REGEX", help="only the images whose name matches (a partial report)")
    args = ap.parse_args()
    t_start = time.time()
    log = lambda text: print(f"[{time.time() - t_start:6.0f} s] {text}", file=sys.stderr, flush=True)  # noqa: E731
    workdir = os.path.abspath(args.workdir)
    setdir = os.path.join(workdir, "generalisation")
    manifest_path = os.path.join(setdir, "manifest.json")
    built = generalisation_score.load(setdir)["images"] if os.path.exists(manifest_path) else []
    # a set made before the unstriped files, or before the part asked for, is made again (the same bytes for the rest)
    if any("unstriped" not in it for it in built) or not any(it["part"] == args.part for it in built):
        log("building the set")
        generalisation_set.build(setdir, args.jobs)
    items = [it for it in generalisation_score.load(setdir)["images"] if it["part"] == args.part]
    if args.only:
        items = [it for it in items if re.search(args.only, it["name"])]
    if not items:
        sys.exit(f"no image of the {args.part} part" + (f" matches {args.only!r}" if args.only else ""))
    ids = {it["name"]: image_id(it) for it in items}
    cache = Cache(os.path.join(workdir, "generalisation_runs.json"))

    t0 = time.time()
    peer_runs = run_peers(items, ids, cache, args.jobs, log)
    peer_seconds = time.time() - t0

    t0 = time.time()
    glim = Glim(os.path.abspath(args.glim), workdir, cache, args.jobs)
    variants = {FORMER: ["--filter", "default"], AUTO: [],
                KEEP: [KEEP_NOISE_FLAG] if glim.has_option(KEEP_NOISE_FLAG) else None}
    for name, extra in args.variant:
        variants[name] = extra
    folder = os.path.join(workdir, "oracle_filters_generalisation")
    grids = {it["name"]: oracle_grid(it, folder) for it in items}
    jobs = [(glim.key(a, ids[it["name"]]), a, it) for it in items for a in variants.values() if a is not None]
    jobs += [(glim.key(cfg["options"], ids[it["name"]]), cfg["options"], it) for it in items for cfg, _ in grids[it["name"]]]
    glim.run(jobs, log)
    # the estimator alone, timed apart from the solves
    glim.run([(glim.model_key(ids[it["name"]]), None, it) for it in items], log)
    process_start = glim.process_start_seconds()
    glim_seconds = time.time() - t0

    rows = []
    for it in items:
        iid = ids[it["name"]]
        refs = generalisation_score.references(it)
        rows.append({
            "name": it["name"], "short": it["name"][len(args.part) + 1:], "family": it["family"],
            "generator": it["generator"], "sample": it["sample"], "rows": it["rows"], "cols": it["cols"],
            "stripes_horizontal": stripes_horizontal(it),
            "input": {"scores": generalisation_score.score(it, refs["noisy"], refs)},
            "peers": peer_results(it, iid, cache),
            "glim": {n: (cache[glim.key(a, iid)] if a is not None else None) for n, a in variants.items()},
            "oracle": [{"b": b, "options": cfg["options"], **cache[glim.key(cfg["options"], iid)]} for cfg, b in grids[it["name"]]],
            "model": cache[glim.model_key(iid)],
        })
    shown = [n for n, a in variants.items()]
    table = defaults_study.table
    errors = [(r["short"], short_method(m), label, res["error"]) for r in rows for m, runs in r["peers"].items()
              for label, res in runs.items() if res.get("error")]
    glim_errors = [(r["short"], n, res["error"]) for r in rows for n, res in r["glim"].items() if res and res.get("error")]
    glim_errors += [(r["short"], "oracle " + " ".join(o["options"]), o["error"]) for r in rows for o in r["oracle"] if o.get("error")]
    elapsed = time.time() - t_start
    glim.close()

    part_text = generalisation_set.PART_LABELS[args.part].upper() + " part"
    md = [f"# Does glim's default generalise? The {part_text} of the study set", ""]
    md.append(f"{len(rows)} images of the {part_text} ({args.part}) of generalisation_set.py"
              + (f", only those matching `{args.only}`" if args.only else "") + ". glim binary sha256 "
              f"{glim.hash[:12]}; peers' sources sha256 {peers.sources_hash()[:12]}. PSNR in dB, the peak the clean image's "
              "range. Peers at their documented defaults, and at the best of their grids chosen per image by the score "
              "itself (an oracle choice, in the peers' favour; the grid best is picked anew for each score). `peers' grid best` "
              "is over pystripe, algotom's removers, Münch and the notch; `published peers' grid best` over pystripe and "
              "algotom alone. glim: `glim denoise IN -o OUT -j 1 -q --record REC.json ARGS`; the oracle is the same solve "
              "handed the generating filter (oracle.py), its weights searched per image.")
    md += ["", "glim variants: " + "; ".join(f"`{n}`: " + ("n/a (not in this binary's help)" if a is None else
                                                       (f"`{shlex.join(a)}`" if a else "no arguments"))
                                           for n, a in variants.items()) + ".", ""]
    md += ["## Goals", ""]
    goal_md, goal_data = goals(rows, variants, process_start)
    md += goal_md
    for key, title in (("psnr", "PSNR against the clean image"),
                       ("psnr_unstriped", "PSNR against the unstriped image (the clean content with its noise, no stripes)")):
        text, _ = per_image_table(rows, key, shown, table)
        md += ["", f"## {title}, per image", "", text, "", f"Means per family ({title}):", "", family_table(rows, key, shown, table)]
    md += ["", "## Light-sheet tissue RMSE (counts)", ""]
    body = []
    for r in [r for r in rows if r["family"] == "lightsheet"]:
        grid = [((m.name, lab), res) for m in peers.METHODS for lab, res in r["peers"][m.name].items()]
        g_label, g_best = best(grid, "region_rmse")
        o_best = best([(tuple(o["b"]), o) for o in r["oracle"]], "region_rmse")[1]
        body.append([r["short"], fmt(r["input"]["scores"]["region_rmse"]),
                     f"{fmt(g_best['scores']['region_rmse'])} ({short_method(g_label[0])} {g_label[1]})"]
                    + [fmt(r["glim"][n]["scores"]["region_rmse"]) if r["glim"].get(n) else "n/a" for n in shown]
                    + [fmt(o_best["scores"]["region_rmse"]) if o_best else "-"])
    md.append(table(["plane", "input", "peers' grid best"] + shown + ["oracle"], body))
    md += ["", "## glim's runs", "", runs_table(rows, table)]
    md += ["", "## Peers' run times", "", peer_times_table(rows, table)]
    md += ["", "## Errors", "", f"Peers that raised (scored as the input): {len(errors)} runs."]
    by_method = {}
    for short, m, label, err in errors:
        by_method.setdefault((m, err.split(":")[0] + ": " + err.split(":", 1)[-1].strip()[:80]), []).append(short)
    for (m, err), where in sorted(by_method.items()):
        md.append(f"- {m}: {err} — {len(where)} runs ({', '.join(sorted(set(where))[:4])}{', ...' if len(set(where)) > 4 else ''})")
    md.append(f"\nglim runs that failed: {len(glim_errors)}." + "".join(f"\n- {a} {b}: {c}" for a, b, c in glim_errors[:10]))
    grid_runs = sum(len(m.settings()) for m in peers.METHODS)
    md += ["", f"Study wall time {elapsed / 60:.1f} min with {args.jobs} processes: peers {peer_seconds:.0f} s ({peer_runs} runs "
           f"this session of {grid_runs * len(rows)}), glim {glim_seconds:.0f} s ({glim.runs_done} runs this session of "
           f"{len(jobs) + len(rows)}); cached runs are not rerun.", ""]
    text = "\n".join(md)
    with open(os.path.join(workdir, f"generalisation_{args.part}.md"), "w") as f:
        f.write(text)
    data = {"part": args.part, "only": args.only, "command": shlex.join(sys.argv), "glim_sha256": glim.hash,
            "peers_sha256": peers.sources_hash(), "variants": variants, "goals": goal_data,
            "family_means": {key: {fam: {n: mean([columns(r, key, shown)[n][0] for r in rows if r["family"] == fam])
                                         for n in columns(rows[0], key, shown)} for fam in family_order(rows)}
                             for key in ("psnr", "psnr_unstriped")},
            "seconds": {"total": elapsed, "peers": peer_seconds, "glim": glim_seconds, "process_start": process_start},
            "images": rows}
    with open(os.path.join(workdir, f"generalisation_{args.part}.json"), "w") as f:
        json.dump(plain(data), f, indent=1)
    print(text)


if __name__ == "__main__":
    main()
