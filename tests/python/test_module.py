"""The module, its classes' tables and the calling conventions shared by every entry."""

import inspect
import re
import subprocess
import sys
import types

import pytest

import varnolt
from varnolt import VarnoltDataset, VarnoltModel

MODEL_METHODS = [
    # (name, text signature, minimal arguments that bind)
    ("fit", "($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, "
            "eval_init_score=None, sample_weight=None)", (1, 2, 3)),
    ("fit_binned", "($self, dataset, n_rounds, init_score=None, sample_weight=None)", (1, 2)),
    ("predict", "($self, x, init_score=None)", (1,)),
    ("set_soft_predict_bandwidth", "($self, bw)", (1,)),
    ("predict_pruned", "($self, x, tau)", (1, 2)),
    ("predict_with_tree_mask", "($self, x, mask)", (1, 2)),
    ("tree_info", "($self)", ()),
    ("tree_weights", "($self)", ()),
    ("set_tree_weights", "($self, weights)", (1,)),
    ("task_name", "($self)", ()),
    ("n_classes", "($self)", ()),
    ("split_op_counts", "($self)", ()),
    ("save_model", "($self, path)", ("p",)),
    ("load_model", "(path)", ("p",)),
    ("lookup_op_counts", "($self)", ()),
    ("val_loss_history", "($self)", ()),
    ("best_tree_count", "($self)", ()),
    ("add_leaf_corrections", "($self, tree_idx, node_idx, delta)", (1, 2, 3)),
    ("leaf_indices", "($self, x)", (1,)),
    ("predict_truncated", "($self, x, n_trees, init_score=None)", (1, 2)),
    ("n_trees", "($self)", ()),
    ("feature_split_counts", "($self)", ()),
    ("predict_checkpoints", "($self, x, checkpoints, init_score=None)", (1, 2)),
]

FUNCTIONS = [
    ("pcf_hash_keys", "(x, cols, hash_bins)"),
    ("pcf_posterior_apply", "(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)"),
    ("pcf_posterior_oof_apply",
     "(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)"),
]


def test_module_exports_exactly_five_names_and_an_empty_docstring():
    assert varnolt.__all__ == ["VarnoltModel", "VarnoltDataset", "pcf_hash_keys",
                               "pcf_posterior_apply", "pcf_posterior_oof_apply"]
    assert varnolt.__doc__ == ""
    for name in varnolt.__all__:
        assert hasattr(varnolt, name)


def test_import_neither_imports_numpy_nor_builds_anything():
    code = "import sys, varnolt; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_method_table_order_and_text_signatures():
    methods = [k for k, v in VarnoltModel.__dict__.items() if not k.startswith("__")]
    assert methods == [name for name, _, _ in MODEL_METHODS]
    for name, signature, _ in MODEL_METHODS:
        assert getattr(VarnoltModel, name).__text_signature__ == signature, name
    assert isinstance(VarnoltModel.__dict__["load_model"], staticmethod)


QUOTED_DOCS = {
    "set_soft_predict_bandwidth":
        "Post-fit setter for soft_predict_bandwidth \u2014 enables auto-bandwidth SRP:\n"
        "train once (fast), then sweep bandwidths on val data and pick the best.",
    "tree_weights": "Return per-tree weights. Empty means every tree has weight 1.0.",
    "val_loss_history":
        "PASA: validation-loss history recorded during training (one entry per\n"
        "early-stopping round). Empty if no eval set was provided during fit().",
    "best_tree_count":
        "PASA: index into `self.trees` corresponding to the best validation\n"
        "score (argmin of val_losses). Used by Python-side plateau averaging\n"
        "to construct the plateau range around the argmin.",
    "predict_truncated":
        "Predict using only the first `n_trees` trees of the ensemble.\n"
        "For multiclass, n_trees should be a multiple of\n"
        "n_classes * multiclass_trees_per_class_round().\n"
        "Returns raw logits for binary/multiclass, raw values for regression.",
    "n_trees": "Cheap tree count (avoids marshaling full tree_info per predict call).",
    "feature_split_counts":
        "Per-feature split usage counts across all trees (consensus-guided boosting:\n"
        "fold-model usage maps distill which structural choices replicate across\n"
        "resampled worlds; the real fit consumes them as feature_gain_prior).",
}

DOC_LINES = {"predict_pruned": 4, "predict_with_tree_mask": 4, "add_leaf_corrections": 11,
             "predict_checkpoints": 5}


def test_docstrings():
    for name, _, _ in MODEL_METHODS:
        doc = getattr(VarnoltModel, name).__doc__
        if name in QUOTED_DOCS:
            assert doc == QUOTED_DOCS[name], name
        elif name in DOC_LINES:
            assert len(doc.split("\n")) == DOC_LINES[name], name
        elif name == "set_tree_weights":
            assert doc.startswith("Set per-tree weights used by predict() and "
                                  "predict_truncated().\n\n")
        else:
            assert doc is None, name  # signature only


def test_load_model_is_static(tmp_path):
    # Callable on the class and on an instance alike; the instance is not used as an argument.
    missing = str(tmp_path / "absent.json")
    for call in (lambda: VarnoltModel.load_model(missing),
                 lambda: VarnoltModel().load_model(path=missing)):
        with pytest.raises(OSError, match=re.escape(f"read model '{missing}': ")):
            call()


BINDING_ERRORS = [
    ("fit", (1, 2), {}, "VarnoltModel.fit() missing 1 required positional argument: 'n_rounds'"),
    ("fit", (), {}, "VarnoltModel.fit() missing 3 required positional arguments: "
                    "'x', 'y', and 'n_rounds'"),
    ("fit", (), {"x": 1}, "VarnoltModel.fit() missing 2 required positional arguments: "
                          "'y' and 'n_rounds'"),
    ("fit", (1, 2, 3), {"x": 1}, "VarnoltModel.fit() got multiple values for argument 'x'"),
    ("fit", tuple(range(9)), {}, "VarnoltModel.fit() takes from 3 to 8 positional arguments "
                                 "but 9 were given"),
    ("predict_pruned", (1, 2, 3), {}, "VarnoltModel.predict_pruned() takes 2 positional "
                                      "arguments but 3 were given"),
    ("set_tree_weights", (1, 2), {}, "VarnoltModel.set_tree_weights() takes 1 positional "
                                     "arguments but 2 were given"),
    ("predict", (1,), {"X": 1}, "VarnoltModel.predict() got an unexpected keyword argument 'X'"),
    ("load_model", (), {}, "VarnoltModel.load_model() missing 1 required positional argument: "
                           "'path'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", BINDING_ERRORS)
def test_method_binding_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(VarnoltModel(), name)(*args, **kwargs)
    assert re.fullmatch(re.escape(message), str(info.value))


def test_methods_without_arguments_refuse_arguments():
    with pytest.raises(TypeError, match="takes no arguments"):
        VarnoltModel().n_trees(1)


def test_none_for_an_optional_argument_binds_like_absence():
    # Both bind and reach the body, which then refuses the x that is not an array the same way.
    messages = []
    for kwargs in ({}, {"init_score": None}):
        with pytest.raises(TypeError) as info:
            VarnoltModel().predict(1, **kwargs)
        messages.append(str(info.value))
    assert messages[0] == messages[1]


@pytest.mark.parametrize("name, signature", FUNCTIONS)
def test_module_functions(name, signature):
    function = getattr(varnolt, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__module__ == "varnolt"
    assert function.__self__ is varnolt
    assert function.__text_signature__ == signature
    assert function.__doc__ is None
    n_params = len(inspect.signature(function).parameters)
    assert all(p.default is inspect.Parameter.empty
               for p in inspect.signature(function).parameters.values())
    with pytest.raises(TypeError) as info:
        function(*range(n_params + 1))
    assert str(info.value) == (f"{name}() takes {n_params} positional arguments but "
                               f"{n_params + 1} were given")


def test_pcf_missing_arguments_message():
    with pytest.raises(TypeError) as info:
        varnolt.pcf_hash_keys(1)
    assert str(info.value) == ("pcf_hash_keys() missing 2 required positional arguments: "
                               "'cols' and 'hash_bins'")


def test_dataset_class():
    assert VarnoltDataset.__text_signature__ == (
        "(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, "
        "split_pessimism=0.0)")
    assert VarnoltDataset.__doc__.startswith(
        "Reusable pre-binned training/eval matrix for HPO.\n\n")
    names = [k for k, v in VarnoltDataset.__dict__.items()
             if isinstance(v, types.GetSetDescriptorType)]
    assert names == ["n_rows", "n_features", "n_features_raw", "has_eval"]
    for name in names:
        assert VarnoltDataset.__dict__[name].__doc__ == ""
    assert not [k for k, v in VarnoltDataset.__dict__.items()
                if isinstance(v, types.MethodDescriptorType)]


def test_dataset_constructor_binding():
    with pytest.raises(TypeError) as info:
        VarnoltDataset()
    assert str(info.value) == ("VarnoltDataset.__new__() missing 2 required positional "
                               "arguments: 'x' and 'y'")
    with pytest.raises(TypeError) as info:
        VarnoltDataset(*range(9))
    assert str(info.value) == ("VarnoltDataset.__new__() takes from 2 to 8 positional arguments "
                               "but 9 were given")
    # Arrays are converted in the body, so their refusal carries no "argument" prefix.
    with pytest.raises(TypeError) as info:
        VarnoltDataset(1, 2)
    assert str(info.value) == "'int' object is not an instance of 'numpy.ndarray[float64, ndim=2]'"


def test_receiver_of_another_class_is_refused():
    # The interpreter's method descriptors refuse foreign receivers before our entry runs.
    with pytest.raises(TypeError):
        VarnoltModel.n_trees(VarnoltDataset)
    with pytest.raises(TypeError):
        VarnoltDataset.n_rows.__get__(VarnoltModel())


def test_failed_calls_release_their_borrow():
    # A leaked shared hold would turn the exclusive call into "Already borrowed", a leaked
    # exclusive hold every later call into a borrow error.
    model = VarnoltModel()
    for name, args, error in [("predict", (1,), TypeError), ("fit", (1, 2, 3), TypeError),
                              ("fit", (1, 2, 3), TypeError), ("leaf_indices", (1,), TypeError),
                              ("set_tree_weights", ([1.0],), ValueError),
                              ("predict_truncated", (1, -1), OverflowError),
                              ("add_leaf_corrections", ([0], [0], [1.0]), ValueError),
                              ("set_tree_weights", ([1.0],), ValueError)]:
        with pytest.raises(error):
            getattr(model, name)(*args)
    # Both kinds of hold are free again: a shared and an exclusive call succeed.
    assert model.n_trees() == 0
    assert model.set_tree_weights([]) is None


class Reentrant:
    """Calls back into a model while one of its conversions runs (the borrow is already held)."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        self.call()
        return 1

    def __float__(self):
        self.call()
        return 0.5

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i == 0:
            self.call()
            return 1.0
        raise IndexError


def test_borrow_conflicts_fail_at_once_and_leave_the_flag_free():
    model = VarnoltModel()
    # Held shared (predict_truncated converts n_trees under its hold): an exclusive call fails.
    with pytest.raises(RuntimeError) as info:
        model.predict_truncated(1, Reentrant(lambda: model.set_tree_weights([])))
    assert str(info.value) == "Already borrowed"
    # Held exclusively: a shared call fails, and so does a second exclusive one.
    with pytest.raises(RuntimeError) as info:
        model.set_soft_predict_bandwidth(Reentrant(model.n_trees))
    assert str(info.value) == "Already mutably borrowed"
    with pytest.raises(RuntimeError) as info:
        model.set_tree_weights(Reentrant(lambda: model.set_soft_predict_bandwidth(1.0)))
    assert str(info.value) == "Already borrowed"
    # Shared holds stack: a shared call inside a shared call succeeds.
    seen = []
    with pytest.raises(TypeError):  # the reentrant n_trees is fine; x = 1 is then refused
        model.predict_truncated(1, Reentrant(lambda: seen.append(model.n_trees())))
    assert seen == [0]
    # Every hold was released on the way out.
    assert model.set_tree_weights([]) is None
    assert model.n_trees() == 0


def test_fit_binned_checks_the_dataset_argument_with_the_receiver_check():
    model = VarnoltModel()
    for dataset, shown in ((VarnoltModel(), "'VarnoltModel' object"), (None, "'None'")):
        with pytest.raises(TypeError) as info:
            model.fit_binned(dataset, 1)
        assert str(info.value) == (f"argument 'dataset': {shown} is not an instance of "
                                   "'VarnoltDataset'")


def test_a_second_module_object_gets_the_same_classes():
    import importlib.util

    spec = importlib.util.find_spec("varnolt")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not varnolt
    assert second.__all__ == varnolt.__all__
    assert second.VarnoltModel is VarnoltModel and second.VarnoltDataset is VarnoltDataset
    assert second.pcf_hash_keys.__self__ is second
    assert isinstance(second.VarnoltModel(), varnolt.VarnoltModel)


def test_execution_step_appends_to_an_existing_all_and_refuses_one_that_is_not_a_list():
    import importlib.util

    spec = importlib.util.find_spec("varnolt")
    module = importlib.util.module_from_spec(spec)
    module.__all__ = ["earlier"]
    spec.loader.exec_module(module)
    assert module.__all__ == ["earlier"] + varnolt.__all__

    module = importlib.util.module_from_spec(spec)
    module.__all__ = ("earlier",)
    with pytest.raises(TypeError, match="__all__"):
        spec.loader.exec_module(module)
    assert not hasattr(module, "VarnoltModel")  # the first failure skips every addition
