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
import json, sys, time
import numpy as np
from varnolt import VarnoltDataset, VarnoltModel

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


def interrupted_child(script, *args, wait=WAIT):
    """Runs script in a child interpreter, sends it SIGINT `wait` seconds after it printed
    "fitting" (just before its fit), and returns the JSON line it prints last."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                             text=True, env=env)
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


# (task, method, options, rounds): the round loop of both loops, the passes after it.
CASES = [
    ("regression", "fit", {}, 10**7),
    ("multiclass", "fit_binned", {}, 10**7),
    ("binary", "fit", {"n_refine": 10**6}, 2),
    ("regression", "fit", {"leaf_correction": 10**6}, 2),
]


@needs_posix
@pytest.mark.parametrize("task, method, options, rounds", CASES,
                         ids=["loop", "multiclass-binned", "refine-passes", "leaf-correction"])
def test_ctrl_c_stops_a_fit_and_keeps_the_model(tmp_path, task, method, options, rounds):
    case = json.dumps([task, method, options, rounds, str(tmp_path)])
    outcome, seconds = interrupted_child(_CHILD, case)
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
