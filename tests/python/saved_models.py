"""Helpers shared by tests that read a model back from its file or score its predictions."""

import json

import numpy as np


def stored(model, tmp_path, name="m.json"):
    """The "model" object of `model`'s saved file, and the file's path."""
    path = tmp_path / name
    model.save_model(str(path))
    return json.loads(path.read_text())["model"], path


def rmse(pred, y):
    return float(np.sqrt(np.mean((np.asarray(pred) - y) ** 2)))
