"""glim.solve against the Octave module GLIM_c on the same inputs: both run the same solve with
its default engine, so every output must agree to the last bit, and the console text too.

The module is looked for in <build>/octave beside the build tree's package (or in
$GLIM_OCTAVE_MODULE_DIR), Octave as $GLIM_OCTAVE_CLI or octave-cli. The test is skipped when
either is missing, unless GLIM_OCTAVE_CLI is set (ctest sets it when it builds the module)."""

import os
import pathlib
import shutil
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

import glim
from support import same_bits, striped_scene

OUTPUTS = ("restored", "gap_history", "primal_history", "dual_history", "lambdas", "dual_field")


def octave_setup():
    required = "GLIM_OCTAVE_CLI" in os.environ
    cli = os.environ.get("GLIM_OCTAVE_CLI") or shutil.which("octave-cli")
    module_dir = pathlib.Path(
        os.environ.get("GLIM_OCTAVE_MODULE_DIR",
                       pathlib.Path(glim.__file__).resolve().parents[2] / "octave"))
    missing = [what for what, ok in (("octave-cli", cli and os.access(cli, os.X_OK)),
                                      (f"{module_dir}/GLIM_c.mex",
                                       (module_dir / "GLIM_c.mex").is_file())) if not ok]
    if missing:
        if required:
            pytest.fail(f"GLIM_OCTAVE_CLI is set but this is missing: {', '.join(missing)}")
        pytest.skip(f"no Octave module to compare with ({', '.join(missing)})")
    return cli, module_dir


def cases():
    """GLIM_c inputs: odd and even sizes, one row, the three penalty types, plain TV, a random
    (asymmetric) filter, an early stop, a truncated budget, a budget of 1, both memory orders."""
    rng = np.random.default_rng(7)
    _, a = striped_scene(rng, 24, 17)
    _, b = striped_scene(rng, 16, 16)
    random_filter = rng.standard_normal((16, 16))
    f_b = np.stack([glim.filters.line(16, 16, angle=30, length=9), random_filter,
                    glim.filters.dirac(16, 16)], axis=2)
    row = rng.standard_normal((1, 32))
    c_stack, c_types, c_alphas = glim.filters.stack(["gabor:period=5,width=4,length=8", "dirac"],
                                                    20, 33)
    _, c = striped_scene(rng, 20, 33)
    stack_a, types_a, alphas_a = glim.filters.stack(None, 24, 17)
    return [
        (np.ascontiguousarray(a), 0.5, types_a, stack_a, alphas_a, 300, 1e-3, 1.0),
        (np.asfortranarray(b), 0.0, [1, 2, 3], f_b, [0.5, 2.0, 0.25], 45.7, -1.0, 0.3),
        (row, 0.01, [2], glim.filters.dirac(1, 32)[:, :, None], [3.0], 20, 1e-4, 2.0),
        (c, 0.004, c_types, c_stack, c_alphas, 60, 1e-3, 1.0),
        (a, 0.004, types_a, stack_a, alphas_a, 1, 1e-3, 1.0),
    ]


def write(path, value):
    np.asarray(value, dtype=np.float64).reshape(-1, order="F").tofile(path)


SCRIPT_HEAD = """1;
function x = rd(p, shape)
  fid = fopen(p, 'r'); x = fread(fid, Inf, 'double=>double'); fclose(fid); x = reshape(x, shape);
end
function wr(p, x)
  fid = fopen(p, 'w'); fwrite(fid, x(:), 'double'); fclose(fid);
end
"""


def test_agrees_with_octave_to_the_last_bit(tmp_path):
    cli, module_dir = octave_setup()
    script = [SCRIPT_HEAD, f"addpath('{module_dir}');"]
    expected = []
    for k, (image, eps, types, filters, alphas, nit, precision, bound) in enumerate(cases()):
        M, N = image.shape
        m = len(types)
        inputs = dict(image=image, epsilon=eps, types=types, filters=filters, alphas=alphas,
                      nit=nit, precision=precision, bound=bound)
        for name, value in inputs.items():
            write(tmp_path / f"{k}_{name}.bin", value)
        # penaltyTypes is a 1 x m row: GLIM_c counts the filters by its columns.
        shapes = dict(image=[M, N], epsilon=[1, 1], types=[1, m], filters=[M, N, m],
                      alphas=[1, m], nit=[1, 1], precision=[1, 1], bound=[1, 1])
        args = ", ".join(f"rd('{k}_{n}.bin', {shapes[n]})" for n in inputs)
        script.append(f"printf('<case {k}>\\n');")
        script.append(f"[o1, o2, o3, o4, o5, o6] = GLIM_c({args});")
        script.extend(f"wr('{k}_{name}.out', o{j + 1});" for j, name in enumerate(OUTPUTS))
        expected.append(glim.solve(image, eps, types, filters, alphas, nit, precision, bound))
    script.append("printf('<end>\\n');")
    (tmp_path / "run.m").write_text("\n".join(script) + "\n")

    run = subprocess.run([cli, "--no-gui", "--norc", "--no-window-system", "-q", "run.m"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    by_case = run.stdout.split("<end>")[0].split("<case ")[1:]
    for k, r in enumerate(expected):
        for name in OUTPUTS:
            ours = np.asarray(getattr(r, name))
            theirs = np.fromfile(tmp_path / f"{k}_{name}.out").reshape(ours.shape, order="F")
            assert same_bits(ours, theirs), f"case {k}: {name} differs from GLIM_c's"
        assert by_case[k].split(">\n", 1)[1] == r.console, f"case {k}: console text differs"


# An interactive Octave session: Ctrl-C during a GLIM_c call whose budget would run for many
# minutes (about 1e-4 s an iteration here) must end the call between two iterations and return to
# the prompt, where the next call gives the same bits as before.
CTRL_C_SESSION = """M = 64; N = 48; [c, r] = meshgrid(1:N, 1:M);
img = 100 + 60 * sin(r / 3) .* cos(c / 2) + 40 * (c > 20) + mod(7 * r + 3 * c, 11);
f = zeros(M, N, 2); f(1, 1, 1) = 1; f([1 2 M], 1, 2) = 1 / sqrt(3);
before = GLIM_c(img, 0.01, [2 2], f, [0.5 0.2], 30, -1, 1e3);
printf('<solving>\\n'); fflush(stdout); long = GLIM_c(img, 0.01, [2 2], f, [0.5 0.2], 1e7, -1, 1e3); printf('<finished>\\n');
"""

AFTER_CTRL_C = """after = GLIM_c(img, 0.01, [2 2], f, [0.5 0.2], 30, -1, 1e3);
printf('<same %d, long assigned %d>\\n', isequal(before, after), exist('long', 'var'));
exit
"""


def test_ctrl_c_ends_a_GLIM_c_call_and_the_next_call_runs_normally(tmp_path):
    cli, module_dir = octave_setup()
    session = subprocess.Popen(
        [cli, "--no-gui", "--norc", "--no-window-system", "-q", "--interactive",
         "--no-line-editing"], cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True)
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(iter(session.stdout.readline, "")))
    reader.start()
    try:
        session.stdin.write(f"addpath('{module_dir}');\n" + CTRL_C_SESSION)
        session.stdin.flush()
        deadline = time.monotonic() + 60
        while not any("<solving>" in line for line in seen) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert any("<solving>" in line for line in seen), "".join(seen)
        time.sleep(0.5)  # well inside the long solve: its set-up takes milliseconds
        session.send_signal(signal.SIGINT)
        session.stdin.write(AFTER_CTRL_C)
        session.stdin.flush()
        # Without the interrupt check the long call runs on for many minutes, past this wait.
        session.wait(timeout=120)
    finally:
        session.kill()
        reader.join()
    text = "".join(seen)
    assert "<same 1, long assigned 0>" in text, text
    assert "<finished>" not in text and "Stopping criterion" not in text, text
    assert text.count("Primal0 : ") == 3, text
