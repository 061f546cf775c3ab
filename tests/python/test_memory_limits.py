"""Answers returned as lists, and a fit of many classes, refused by name before any work under a
lowered address-space limit: each in a child process of its own, pinned to one processor (so no
worker thread reserves address space beside it), whose soft RLIMIT_AS is set 512 MiB past what it
maps once its model and rows are made."""

import os
import re
import subprocess
import sys

import pytest

_CHILD = """
import os, resource, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import numpy as np
import varnolt
case = sys.argv[1]
rng = np.random.default_rng(0)
if case == "classes":
    # Tables of 5.1e8 bytes fit the room; with the codes, row lists and what the allocator keeps
    # the fit takes more.
    n = 620_000
    x = rng.normal(size=(n, 5))
    y = np.arange(n) % 50 * 1.0
    model = varnolt.VarnoltModel(task="multiclass", max_depth=2)
    call = lambda: model.fit(x, y, 3)
elif case == "leaf_indices":
    small = rng.normal(size=(300, 3))
    model = varnolt.VarnoltModel(max_depth=1)
    model.fit(small, small[:, 0], 200)
    rows = np.zeros((700_000, 3))
    call = lambda: model.leaf_indices(rows)
else:
    small = rng.normal(size=(1000, 3))
    model = varnolt.VarnoltModel(task="multiclass", max_depth=1)
    model.fit(small, np.arange(1000) % 100 * 1.0, 1)
    rows = np.zeros((200_000, 3))
    call = {"predict_truncated": lambda: model.predict_truncated(rows, 50),
            "predict_pruned": lambda: model.predict_pruned(rows, 0.5),
            "predict_with_tree_mask": lambda: model.predict_with_tree_mask(rows, [1, 0] * 50),
            }[case]
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS,
                   (mapped + 512 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    call()
    print("answered")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""

ROOM = "{room}"
CALL_END = (" bytes, {each} a value in the list returned and the buffer it is made from, more than "
            "the {room} bytes of address space this process's limit (RLIMIT_AS, ulimit -v) left it "
            "when the call began")

# (case, the refusal; {room} stands for the room the limit left, {floor} for a tree's least bytes)
CASES = [
    # 1.4e8 ids: before, the id buffer alone ended in a bare MemoryError.
    ("leaf_indices", "ValueError: leaf_indices: x has 700000 rows; their leaves in 200 trees take "
     "at least 1.7e+09" + CALL_END.replace("{each}", "12")),
    # 2e7 values of 100 classes: before, the list ended in a bare MemoryError once every value was
    # computed.
    ("predict_truncated", "ValueError: predict_truncated: x has 200000 rows; their values for 100 "
     "classes take at least 8e+08" + CALL_END.replace("{each}", "40")),
    ("predict_pruned", "ValueError: predict_pruned: x has 200000 rows; their values for 100 "
     "classes take at least 8e+08" + CALL_END.replace("{each}", "40")),
    ("predict_with_tree_mask", "ValueError: predict_with_tree_mask: x has 200000 rows; their "
     "values for 100 classes take at least 8e+08" + CALL_END.replace("{each}", "40")),
    # Counted as its tables alone (5.1e8 bytes), the fit passed the check and ended in a bare
    # MemoryError.
    ("classes", "ValueError: y holds 50 classes; the margins, probabilities, gradients and "
     "hessians of the fit's 620000 rows, with their codes, classes, row lists and leaves, take "
     "5.7e+08 bytes as its first tree grows, so with its 150 trees of at least {floor} bytes each "
     "it would hold 5.7e+08 bytes or more, more than the {room} bytes of address space this "
     "process's limit (RLIMIT_AS, ulimit -v) left it when the fit began"),
]


@pytest.mark.parametrize("case,message", CASES, ids=[c[0] for c in CASES])
def test_answers_and_fits_past_the_address_space_are_refused_by_name(case, message):
    out = subprocess.run([sys.executable, "-c", _CHILD, case], capture_output=True, text=True,
                         timeout=600, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert out.returncode == 0, out.stderr
    pattern = re.escape(message).replace(re.escape(ROOM), r"\d(\.\d)?e\+\d+").replace(
        re.escape("{floor}"), r"\d+")
    assert re.fullmatch(pattern + "\n", out.stdout), out.stdout
