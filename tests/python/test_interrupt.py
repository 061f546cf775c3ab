"""Ctrl-C during a fit: KeyboardInterrupt between rounds and passes, and the model as it was."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

# A child fits a model that carries the case's options and a few trees (a short fit's file, given
# the options), so that the file after the interrupted call can be compared with the one before.
_CHILD = r"""
import json, signal, sys, time
import numpy as np
from varnolt import VarnoltDataset, VarnoltModel

# A process started with SIGINT ignored (a shell's `&`) keeps it ignored, and Python then installs
# no handler of its own: the fits below would never see the signal.
signal.signal(signal.SIGINT, signal.default_int_handler)
task, method, options, rounds, folder = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
x = rng.normal(size=(300, 4))
y = {"regression": x[:, 0], "binary": 1.0 * (x[:, 0] > 0),
     "multiclass": 1.0 * (x[:, 0] > 0) + (x[:, 1] > 0)}[task]
m = VarnoltModel(task=task, max_depth=2, seed=1)
m.fit(x, y, 3)
m.save_model(folder + "/short.json")
with open(folder + "/short.json") as f:
    record = json.load(f)
record["model"].update(options)
with open(folder + "/short.json", "w") as f:
    json.dump(record, f)
m = VarnoltModel.load_model(folder + "/short.json")
m.save_model(folder + "/before.json")
dataset = VarnoltDataset(x, y)
print("fitting", flush=True)
start = time.monotonic()
try:
    if method == "fit":
        m.fit(x, y, rounds)
    else:
        m.fit_binned(dataset, rounds)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
print(json.dumps([outcome, time.monotonic() - start]), flush=True)
m.save_model(folder + "/after.json")
"""

WAIT = 0.5  # seconds between the start of the fit and the signal

needs_posix = pytest.mark.skipif(os.name != "posix", reason="sends SIGINT to a child process")


def ignoring_sigint():
    """Starts a child as a shell's `&` does: SIGINT ignored, which the child inherits."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def interrupted_child(script, *args, wait=WAIT, sigint_ignored=False):
    """Runs script in a child interpreter, sends it SIGINT `wait` seconds after it printed
    "fitting" (just before its fit), and returns the JSON line it prints last."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                             text=True, env=env,
                             preexec_fn=ignoring_sigint if sigint_ignored else None)
    try:
        assert child.stdout.readline().strip() == "fitting"
        time.sleep(wait)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0
    return json.loads(out)


# (task, method, options, rounds, ignored): the round loop of both loops, the passes after it;
# `ignored` starts the child with SIGINT ignored, as a suite started in the background starts it.
# 10^5 rounds run for seconds here; their trees take a fraction of a machine's memory (a count
# whose trees no machine's memory holds is refused before it starts).
CASES = [
    ("regression", "fit", {}, 10**5, False),
    ("multiclass", "fit_binned", {}, 10**5, False),
    ("binary", "fit", {"n_refine": 10**6}, 2, False),
    ("regression", "fit", {"leaf_correction": 10**6}, 2, False),
    ("regression", "fit", {}, 10**5, True),
]


@needs_posix
@pytest.mark.parametrize("task, method, options, rounds, ignored", CASES,
                         ids=["loop", "multiclass-binned", "refine-passes", "leaf-correction",
                              "loop-started-ignoring-sigint"])
def test_ctrl_c_stops_a_fit_and_keeps_the_model(tmp_path, task, method, options, rounds, ignored):
    case = json.dumps([task, method, options, rounds, str(tmp_path)])
    outcome, seconds = interrupted_child(_CHILD, case, sigint_ignored=ignored)
    # Raised out of the fit (which ran until the signal), soon after the signal.
    assert outcome == "KeyboardInterrupt"
    assert WAIT * 0.8 < seconds < WAIT + 5.0
    assert (tmp_path / "after.json").read_bytes() == (tmp_path / "before.json").read_bytes()


# A program that handles SIGINT itself keeps its handler: the fit runs to its end and the handler
# runs once the call returns, as for any other call that holds the interpreter.
_CHILD_WITH_HANDLER = r"""
import json, signal, time
import numpy as np
from varnolt import VarnoltModel

calls = []
signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
rng = np.random.default_rng(0)
x = rng.normal(size=(300, 4))
m = VarnoltModel(max_depth=2, seed=1)
print("fitting", flush=True)
start = time.monotonic()
m.fit(x, x[:, 0], 30000)
seconds = time.monotonic() - start
print(json.dumps([m.n_trees(), len(calls), seconds]), flush=True)
"""


@needs_posix
def test_a_program_handling_sigint_itself_keeps_its_handler():
    trees, calls, seconds = interrupted_child(_CHILD_WITH_HANDLER, wait=0.2)
    assert seconds > 0.2  # the signal came during the fit
    assert trees == 30000 and calls == 1


# One process, four calls: a Ctrl-C while the call copies its arguments, a fit that trains, a
# Ctrl-C in the middle of the rounds, a fit that trains again. Each call's file is written after it.
# The first signal comes from a helper process that sends it as soon as it reads a byte, which the
# round count's conversion writes (it returns the number of bytes written): the signal lands
# while the call reads and copies its large evaluation set, in compiled code.
_CHILD_FOUR_CALLS = r"""
import functools, json, os, signal, subprocess, sys, threading
import numpy as np
from varnolt import VarnoltDataset, VarnoltModel

signal.signal(signal.SIGINT, signal.default_int_handler)
method, folder = sys.argv[1], sys.argv[2]
helper = subprocess.Popen(
    [sys.executable, "-c", "import os, signal, sys; print(flush=True); sys.stdin.buffer.read(1); "
     "os.kill(int(sys.argv[1]), signal.SIGINT)", str(os.getpid())],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
helper.stdout.readline()

class RoundsThatSendCtrlC:
    __index__ = functools.partial(os.write, helper.stdin.fileno(), b"x" * 2000)

rng = np.random.default_rng(0)
x = rng.normal(size=(300, 4))
y = x[:, 0]
ex = rng.normal(size=(500_000, 4))
ey = ex[:, 0]
dataset = VarnoltDataset(x, y, eval_x=ex[:20_000], eval_y=ey[:20_000])
m = VarnoltModel(max_depth=2, seed=1)
m.fit(x, y, 3)
m.save_model(folder + "/start.json")
outcomes = []
for i, (rounds, timer) in enumerate([(RoundsThatSendCtrlC(), None), (5, None), (10**5, 0.3),
                                     (7, None)]):
    if timer is not None:
        threading.Timer(timer, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        if method == "fit_binned":
            m.fit_binned(dataset, rounds)
        elif i == 0:
            m.fit(x, y, rounds, eval_x=ex, eval_y=ey)
        else:
            m.fit(x, y, rounds)
        outcomes.append(["returned", m.n_trees()])
    except KeyboardInterrupt:
        outcomes.append(["KeyboardInterrupt", m.n_trees()])
    m.save_model(folder + f"/call{i}.json")
helper.wait()
print(json.dumps(outcomes), flush=True)
"""


@needs_posix
@pytest.mark.parametrize("method, ignored", [("fit", False), ("fit_binned", False), ("fit", True)],
                         ids=["fit", "fit_binned", "fit-started-ignoring-sigint"])
def test_ctrl_c_while_a_call_sets_up_ends_it_and_later_fits_train_and_stop(tmp_path, method,
                                                                            ignored):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", _CHILD_FOUR_CALLS, method, str(tmp_path)],
                         capture_output=True, text=True, env=env, timeout=120,
                         preexec_fn=ignoring_sigint if ignored else None)
    assert out.returncode == 0, out.stderr
    outcomes = json.loads(out.stdout)
    assert outcomes == [["KeyboardInterrupt", 3], ["returned", 5], ["KeyboardInterrupt", 5],
                        ["returned", 7]]
    files = [(tmp_path / f"call{i}.json").read_bytes() for i in range(4)]
    # The interrupted calls give the model back as it was.
    assert files[0] == (tmp_path / "start.json").read_bytes()
    assert files[2] == files[1]


# A Ctrl-C in the fit's last moments, after the loops' last look at the stop flag (the convergence
# check, the prediction walkers, the scratch given back), marks the signal for the interpreter as
# well: the call must then raise with the model as it was, not keep the new fit and raise once it
# returned. The test hook sends SIGINT at the end of that tail, where no signal timed from outside
# lands reliably. A later fit without the hook trains.
_CHILD_TAIL = r"""
import json, os, signal, sys
import numpy as np
from varnolt import VarnoltDataset, VarnoltModel

signal.signal(signal.SIGINT, signal.default_int_handler)
task, method, options, with_init, folder = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
x = rng.normal(size=(400, 4))
x[:, 3] = rng.integers(0, 3, 400)
y = {"regression": x[:, 0], "poisson": rng.poisson(np.exp(0.5 * x[:, 0])).astype(np.float64),
     "multiclass": 1.0 * (x[:, 0] > 0) + (x[:, 1] > 0)}[task]
m = VarnoltModel(task=task, max_depth=2, seed=1, **options)
m.fit(x, y, 3)
m.save_model(folder + "/before.json")
init = np.full(len(y) * (3 if task == "multiclass" else 1), 0.1) if with_init else None
cat = options.get("cat_features")
dataset = VarnoltDataset(x, y, cat_features=cat) if cat else VarnoltDataset(x, y)
outcomes = []
for hook in (True, False):
    if hook:
        os.environ["VARNOLT_TEST_SIGINT_AT_FIT_END"] = "1"
    try:
        if method == "fit":
            m.fit(x, y, 5, init_score=init)
        else:
            m.fit_binned(dataset, 5, init_score=init)
        outcomes.append(["returned", m.n_trees()])
    except KeyboardInterrupt:
        outcomes.append(["KeyboardInterrupt", m.n_trees()])
    os.environ.pop("VARNOLT_TEST_SIGINT_AT_FIT_END", None)
    if hook:
        m.save_model(folder + "/after.json")
print(json.dumps(outcomes), flush=True)
"""


@needs_posix
@pytest.mark.parametrize("task, method, options, with_init", [
    ("regression", "fit", {}, False),
    # An initial score keeps the raw rows to the end: the fit takes its other path.
    ("regression", "fit", {}, True),
    ("poisson", "fit", dict(adaptive_leaf_experts=True, max_delta_step=0.3,
                            cat_features=[False, False, True, True]), False),
    ("regression", "fit_binned", {}, False),
    ("multiclass", "fit_binned", {}, True),
], ids=["fit", "fit-initial-score", "fit-poisson-experts", "fit_binned",
        "fit_binned-multiclass-initial-score"])
def test_ctrl_c_as_a_fit_ends_raises_with_the_model_as_it_was(tmp_path, task, method, options,
                                                                with_init):
    case = json.dumps([task, method, options, with_init, str(tmp_path)])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARNOLT_TEST_SIGINT_AT_FIT_END", None)
    out = subprocess.run([sys.executable, "-c", _CHILD_TAIL, case], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    trees = 3 * (3 if task == "multiclass" else 1)
    assert json.loads(out.stdout) == [["KeyboardInterrupt", trees], ["returned", 5 * trees // 3]]
    assert (tmp_path / "after.json").read_bytes() == (tmp_path / "before.json").read_bytes()
