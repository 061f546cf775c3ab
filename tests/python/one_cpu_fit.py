"""A fit of the same data and options in a subprocess pinned to one processor.

Tests compare its predictions with those of a fit in this process, whose pool gets every
processor: results must not depend on the thread count.
"""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

needs_two_processors = pytest.mark.skipif(
    not hasattr(os, "sched_setaffinity") or (os.cpu_count() or 1) < 2,
    reason="needs CPU affinity and at least two processors")

_SCRIPT = """
import json, os, sys
os.sched_setaffinity(0, {0})
import numpy as np, varnolt
x, y = np.load(sys.argv[1]), np.load(sys.argv[2])
init = np.load(sys.argv[6]) if len(sys.argv) > 6 else None
m = varnolt.VarnoltModel(**json.loads(sys.argv[4]))
m.fit(x, y, int(sys.argv[5]), init_score=init)
np.save(sys.argv[3], m.predict(x))
"""


def one_cpu_predictions(tmp_path, x, y, options, n_rounds, init_score=None):
    """Predictions on x of a model fitted with `options` (and `init_score`, when given) on one
    processor (environment variables of the derived-feature search are left out)."""
    paths = [tmp_path / name for name in ("one_cpu_x.npy", "one_cpu_y.npy", "one_cpu_p.npy")]
    np.save(paths[0], x)
    np.save(paths[1], y)
    if init_score is not None:
        paths.append(tmp_path / "one_cpu_init.npy")
        np.save(paths[3], init_score)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOLT_LTSO")}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    subprocess.run([sys.executable, "-c", _SCRIPT, *map(str, paths[:3]), json.dumps(options),
                    str(n_rounds), *map(str, paths[3:])], check=True, env=env)
    return np.load(paths[2])
