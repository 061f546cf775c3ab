"""Helpers shared by tests that read a model back from its file or score its predictions."""

import json

import numpy as np

from varnolt import VarnoltModel


def stored(model, tmp_path, name="m.json"):
    """The "model" object of `model`'s saved file, and the file's path."""
    path = tmp_path / name
    model.save_model(str(path))
    return json.loads(path.read_text())["model"], path


def rmse(pred, y):
    return float(np.sqrt(np.mean((np.asarray(pred) - y) ** 2)))


def older_files(fixture_path, tmp_path):
    """A fixture of files an earlier build wrote: its rows, and per model its name, the model
    loaded back from its file and that build's answers on the rows."""
    fixture = json.loads(fixture_path.read_text())
    rows = np.asarray(fixture["rows"], dtype=float)
    models = []
    for name, saved in fixture["models"].items():
        path = tmp_path / f"{name}.json"
        path.write_text(json.dumps(saved["file"], separators=(",", ":")))
        models.append((name, VarnoltModel.load_model(str(path)), saved["answers"]))
    return rows, models
