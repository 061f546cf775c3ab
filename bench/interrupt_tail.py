"""Ctrl-C timed around the end of a fit: how many interrupts leave the new fit behind a
KeyboardInterrupt (the call must either return with the new fit or raise with the model as it was).

"poisson" with leaf experts and max_delta_step 0.3 on 8,000 x 8 rows (two declared categorical
columns), 40 rounds, refitting a 3-tree model; fit and fit_binned. Each child measures the fit
once, then sends itself SIGINT at offsets spread over the fit's last 25% and just past its end.

    PYTHONPATH=build/test python3 bench/interrupt_tail.py [n_offsets]
"""

import json
import os
import subprocess
import sys

CHILD = r"""
import json, os, signal, sys, threading, time
import numpy as np
from varnolt import VarnoltDataset, VarnoltModel

signal.signal(signal.SIGINT, signal.default_int_handler)
method, n = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(0)
x = rng.normal(size=(8000, 8))
x[:, 6] = rng.integers(0, 5, 8000)
x[:, 7] = rng.integers(0, 3, 8000)
y = rng.poisson(np.exp(0.4 * x[:, 0] + 0.2 * (x[:, 6] == 2))).astype(np.float64)
cat = [False] * 6 + [True, True]
options = dict(task="poisson", adaptive_leaf_experts=True, max_delta_step=0.3, cat_features=cat,
               max_depth=3, seed=1)
dataset = VarnoltDataset(x, y, cat_features=cat)

def fresh():
    m = VarnoltModel(**options)
    m.fit(x, y, 3)
    return m

def run(m):
    if method == "fit":
        m.fit(x, y, 40)
    else:
        m.fit_binned(dataset, 40)

m = fresh()
start = time.monotonic()
run(m)
seconds = time.monotonic() - start
counts = {"returned": 0, "rolled back": 0, "new fit behind KeyboardInterrupt": 0}
for i in range(n):
    m = fresh()
    at = seconds * (0.75 + 0.35 * i / max(n - 1, 1))
    timer = threading.Timer(at, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    returned = False
    try:
        timer.start()
        run(m)
        returned = True
        # A signal that lands after the return raises here, outside the call.
        time.sleep(max(at - (time.monotonic() - start), 0) + 0.05)
    except KeyboardInterrupt:
        pass
    if returned:
        counts["returned"] += 1
    else:
        counts["rolled back" if m.n_trees() == 3 else "new fit behind KeyboardInterrupt"] += 1
    timer.cancel()
print(json.dumps([method, round(seconds, 3), counts]))
"""


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 24
    env = dict(os.environ)
    for method in ("fit", "fit_binned"):
        out = subprocess.run([sys.executable, "-c", CHILD, method, str(n)], capture_output=True,
                             text=True, env=env, check=True)
        print(out.stdout.strip())


if __name__ == "__main__":
    main()
