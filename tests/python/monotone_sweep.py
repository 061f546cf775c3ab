"""Sweeps of a fitted model along its constrained features: each feature is moved over a grid from many
base rows while the others stay put, and every step of every output (each class margin for multiclass)
must go the constraint's way."""

import numpy as np


def sweep_steps(model, base, feature, grid):
    """Prediction steps along `grid` for feature `feature` from each base row:
    shape (n_base, len(grid) - 1, n_outputs)."""
    base = np.asarray(base, dtype=np.float64)
    grid = np.sort(np.asarray(grid, dtype=np.float64))
    rows = np.repeat(base, len(grid), axis=0)
    rows[:, feature] = np.tile(grid, len(base))
    pred = np.asarray(model.predict(rows), dtype=np.float64).reshape(len(base), len(grid), -1)
    return np.diff(pred, axis=1)


def worst_violation(model, base, constraints, grids, tol=1e-9):
    """The largest step against a constraint over every constrained feature (0.0 when none goes
    against it by more than `tol`), and how many sweeps hold such a step."""
    worst, broken = 0.0, 0
    for feature, sign in enumerate(constraints):
        if sign == 0:
            continue
        steps = sweep_steps(model, base, feature, grids[feature])
        against = -np.sign(sign) * steps  # positive where the prediction moves against the constraint
        bad = against > tol
        broken += int(np.any(bad.reshape(len(base), -1), axis=1).sum())
        worst = max(worst, float(against.max(initial=0.0)) if bad.any() else 0.0)
    return worst, broken
