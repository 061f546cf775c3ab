"""VarnoltModel construction: signature, argument binding, conversion errors and accepted values."""

import inspect
import json
import re
from collections.abc import Sequence

import numpy as np
import pytest

import varnolt
from varnolt import VarnoltModel

NEW = "VarnoltModel.__new__()"
OUT_OF_RANGE = "out of range integral type conversion attempted"
NEGATIVE_UNSIGNED = "can't convert negative int to unsigned"
TOO_BIG_UNSIGNED = "int too big to convert"
STR_NOT_LIST = "a str cannot be converted to a list"

LIST_OPTIONS = [
    "feature_gain_prior",
    "cat_features",
    "monotone_constraints",
    "feature_view_groups",
    "class_weights",
]
STR_OPTIONS = [
    "task",
    "grow_policy",
    "eval_metric",
    "phase_schedule",
    "split_criterion",
    "residual_focus_mode",
    "residual_focus_hessian_mode",
]


def signature_parameters():
    return list(inspect.signature(VarnoltModel).parameters.values())


def valid_positional_args():
    """One valid value per parameter, in parameter order (defaults, with '...' made concrete)."""
    args = []
    for p in signature_parameters():
        if p.name in STR_OPTIONS:
            args.append("x")
        elif p.name in LIST_OPTIONS:
            args.append([])
        else:
            args.append(p.default)
    return args


def test_text_signature_lists_147_parameters_in_order():
    params = signature_parameters()
    assert len(params) == 147
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert (params[0].name, params[0].default) == ("learning_rate", 0.3)
    assert (params[1].name, params[1].default) == ("max_depth", 6)
    assert (params[-1].name, params[-1].default) == ("jit_ltso_enabled", False)
    by_name = {p.name: p.default for p in params}
    assert by_name["seed"] is None
    assert by_name["adam_eps"] == 1e-8
    assert by_name["cfe_demote_raw"] is True
    assert by_name["jit_catpair_gain_margin"] == 1.05
    # Every str and list option is shown as "..." and nothing else is.
    ellipsis = sorted(name for name, d in by_name.items() if d is Ellipsis)
    assert ellipsis == sorted(STR_OPTIONS + LIST_OPTIONS)


def test_class_docstring_is_the_text_signature_only():
    doc = VarnoltModel.__text_signature__
    assert doc.startswith(
        "(learning_rate=0.3, max_depth=6, subsample_rate=1.0, base_score=0.0, "
        "vertical_init=False, vertical_init_cycles=2, lambda_reg=1.0, gamma=0.0, "
        "min_child_weight=1.0, colsample_bytree=1.0, task=..., num_bins=256, seed=None, "
        "grow_policy=..."
    )
    assert doc.endswith("jit_catpair_gain_margin=1.05, jit_ltso_enabled=False)")
    assert ", adam_eps=1e-8, " in doc
    assert VarnoltModel.__doc__ == ""  # nothing follows the signature


def test_class_identity():
    assert VarnoltModel.__module__ == "builtins"
    assert VarnoltModel.__qualname__ == "VarnoltModel"
    assert varnolt.VarnoltDataset.__module__ == "builtins"


def test_construct_with_defaults_all_positional_and_subclass():
    assert isinstance(VarnoltModel(), VarnoltModel)
    assert isinstance(VarnoltModel(*valid_positional_args()), VarnoltModel)
    assert isinstance(VarnoltModel(**{p.name: v for p, v in zip(signature_parameters(),
                                                                  valid_positional_args())}),
                      VarnoltModel)

    class Tuned(VarnoltModel):
        pass

    m = Tuned(0.1, 3, task="binary")
    assert type(m) is Tuned and isinstance(m, VarnoltModel)
    assert m.n_trees() == 0  # the methods serve instances of subclasses


class Boom(Exception):
    pass


class FailingIteration(Sequence):
    """A sequence whose iteration fails with the given exception after the first item."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise IndexError

    def __iter__(self):
        yield 1.0
        raise self.error


class NoLength(Sequence):
    """A sequence whose length cannot be taken: the length is only a capacity hint."""

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i < 3:
            return float(i)
        raise IndexError


class NoTruth:
    """Looks like a NumPy bool to the type-name check but has no truth conversion."""


NoTruth.__module__ = "numpy"


# (call arguments, keyword arguments, exception class, exact message)
ERROR_TABLE = [
    pytest.param(tuple(range(148)), {}, TypeError,
                 f"{NEW} takes from 0 to 147 positional arguments but 148 were given",
                 id="too-many-positionals"),
    pytest.param((), {"Learning_rate": 0.1}, TypeError,
                 f"{NEW} got an unexpected keyword argument 'Learning_rate'", id="unknown-keyword"),
    pytest.param((0.1,), {"learning_rate": 0.2}, TypeError,
                 f"{NEW} got multiple values for argument 'learning_rate'", id="multiple-values"),
    # float64
    pytest.param((), {"learning_rate": "0.1"}, TypeError,
                 "argument 'learning_rate': must be real number, not str", id="float-str"),
    pytest.param((), {"lambda_reg": None}, TypeError,
                 "argument 'lambda_reg': must be real number, not NoneType", id="float-none"),
    # uint64
    pytest.param((), {"max_depth": 3.0}, TypeError,
                 "argument 'max_depth': 'float' object cannot be interpreted as an integer",
                 id="uint64-float"),
    pytest.param((), {"num_bins": None}, TypeError,
                 "argument 'num_bins': 'NoneType' object cannot be interpreted as an integer",
                 id="uint64-none"),
    pytest.param((), {"max_depth": -1}, OverflowError, NEGATIVE_UNSIGNED, id="uint64-negative"),
    pytest.param((), {"verbose": 2**64}, OverflowError, TOO_BIG_UNSIGNED, id="uint64-too-big"),
    # seed: None is accepted, everything else as uint64
    pytest.param((), {"seed": -1}, OverflowError, NEGATIVE_UNSIGNED, id="seed-negative"),
    pytest.param((), {"seed": 2**64}, OverflowError, TOO_BIG_UNSIGNED, id="seed-too-big"),
    pytest.param((), {"seed": 1.5}, TypeError,
                 "argument 'seed': 'float' object cannot be interpreted as an integer",
                 id="seed-float"),
    # uint8
    pytest.param((), {"jit_catpair_k_buckets": 256}, OverflowError, OUT_OF_RANGE,
                 id="uint8-256"),
    pytest.param((), {"complement_debias_mode": -1}, OverflowError, OUT_OF_RANGE,
                 id="uint8-negative"),
    pytest.param((), {"complement_debias_mode": 2**70}, OverflowError,
                 "Python int too large to convert to C long", id="uint8-beyond-long"),
    pytest.param((), {"complement_debias_mode": 1.0}, TypeError,
                 "argument 'complement_debias_mode': 'float' object cannot be interpreted as an "
                 "integer", id="uint8-float"),
    # bool
    pytest.param((), {"honest": 1}, TypeError,
                 "argument 'honest': 'int' object is not an instance of 'bool'", id="bool-int"),
    pytest.param((), {"honest": None}, TypeError,
                 "argument 'honest': 'None' is not an instance of 'bool'", id="bool-none"),
    pytest.param((), {"jit_ltso_enabled": "True"}, TypeError,
                 "argument 'jit_ltso_enabled': 'str' object is not an instance of 'bool'",
                 id="bool-str"),
    # str
    pytest.param((), {"task": 1}, TypeError,
                 "argument 'task': 'int' object is not an instance of 'str'", id="str-int"),
    pytest.param((), {"grow_policy": None}, TypeError,
                 "argument 'grow_policy': 'None' is not an instance of 'str'", id="str-none"),
    pytest.param((), {"task": "\ud800"}, UnicodeEncodeError, None, id="str-lone-surrogate"),
    # lists
    pytest.param((), {"monotone_constraints": "1-1"}, TypeError,
                 f"argument 'monotone_constraints': {STR_NOT_LIST}", id="list-str"),
    pytest.param((), {"cat_features": "ab"}, TypeError,
                 f"argument 'cat_features': {STR_NOT_LIST}", id="cat-features-str"),
    pytest.param((), {"class_weights": 1.5}, TypeError,
                 "argument 'class_weights': 'float' object is not an instance of 'Sequence'",
                 id="list-not-sequence"),
    pytest.param((), {"feature_gain_prior": None}, TypeError,
                 "argument 'feature_gain_prior': 'None' is not an instance of 'Sequence'",
                 id="list-none"),
    pytest.param((), {"cat_features": {0: True}}, TypeError,
                 "argument 'cat_features': 'dict' object is not an instance of 'Sequence'",
                 id="cat-features-dict"),
    pytest.param((), {"cat_features": [0, 2]}, TypeError,
                 "argument 'cat_features': 'int' object is not an instance of 'bool'",
                 id="cat-features-ints"),
    pytest.param((), {"cat_features": [NoTruth()]}, TypeError,
                 "argument 'cat_features': 'NoTruth' object is not an instance of 'bool'",
                 id="cat-features-lookalike"),
    pytest.param((), {"feature_gain_prior": [1.0, "x"]}, TypeError,
                 "argument 'feature_gain_prior': must be real number, not str",
                 id="float-list-element"),
    pytest.param((), {"monotone_constraints": [1, 200]}, OverflowError, OUT_OF_RANGE,
                 id="int8-element-high"),
    pytest.param((), {"monotone_constraints": [-129]}, OverflowError, OUT_OF_RANGE,
                 id="int8-element-low"),
    pytest.param((), {"monotone_constraints": [True, 0.5]}, TypeError,
                 "argument 'monotone_constraints': 'float' object cannot be interpreted as an "
                 "integer", id="int8-element-float"),
    pytest.param((), {"feature_view_groups": [0, 2**32]}, OverflowError, OUT_OF_RANGE,
                 id="uint32-element-high"),
    pytest.param((), {"feature_view_groups": [-1]}, OverflowError, NEGATIVE_UNSIGNED,
                 id="uint32-element-negative"),
    pytest.param((), {"feature_view_groups": [2**64]}, OverflowError, TOO_BIG_UNSIGNED,
                 id="uint32-element-beyond-uint64"),
    pytest.param((), {"class_weights": FailingIteration(TypeError("boom"))}, TypeError,
                 "argument 'class_weights': boom", id="iteration-typeerror"),
    pytest.param((), {"class_weights": FailingIteration(Boom("boom"))}, Boom, "boom",
                 id="iteration-other-error"),
    # The lowest-numbered bad argument is reported, whatever the keyword order.
    pytest.param((), {"max_depth": 3.0, "learning_rate": "x"}, TypeError,
                 "argument 'learning_rate': must be real number, not str", id="lowest-first"),
    pytest.param((), {"jit_ltso_enabled": 1, "honest": 1}, TypeError,
                 "argument 'honest': 'int' object is not an instance of 'bool'",
                 id="lowest-first-bools"),
    # Binding fails before any conversion.
    pytest.param((), {"max_depth": 3.0, "nope": 1}, TypeError,
                 f"{NEW} got an unexpected keyword argument 'nope'",
                 id="binding-before-conversion"),
]


@pytest.mark.parametrize("args, kwargs, error, message", ERROR_TABLE)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        VarnoltModel(*args, **kwargs)
    assert type(info.value) is error
    if message is not None:
        assert re.fullmatch(re.escape(message), str(info.value))
    if error is OverflowError:
        assert "argument" not in str(info.value)


def test_prefixed_type_error_keeps_the_cause():
    class CausedFailure(Sequence):
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise IndexError

        def __iter__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("outer") from inner

    with pytest.raises(TypeError, match=re.escape("argument 'class_weights': outer")) as info:
        VarnoltModel(class_weights=CausedFailure())
    assert isinstance(info.value.__cause__, KeyError)


ACCEPTED = [
    pytest.param({"learning_rate": 1}, id="int-for-float"),
    pytest.param({"learning_rate": True}, id="bool-for-float"),
    pytest.param({"learning_rate": np.float32(0.5)}, id="numpy-float"),
    pytest.param({"learning_rate": -2.0, "lambda_reg": float("nan")}, id="unruled-floats"),
    pytest.param({"max_depth": True}, id="bool-for-uint64"),
    pytest.param({"max_depth": np.int64(4), "num_bins": np.uint64(2**63)}, id="numpy-ints"),
    pytest.param({"max_depth": 0, "verbose": 2**64 - 1}, id="uint64-range"),
    pytest.param({"seed": None}, id="seed-none"),
    pytest.param({"seed": 2**64 - 1}, id="seed-max"),
    pytest.param({"jit_catpair_k_buckets": 255, "complement_debias_mode": 0}, id="uint8-range"),
    pytest.param({"honest": True, "stein_leaves": np.True_, "leaf_eb": np.bool_(False)},
                 id="bools"),
    pytest.param({"task": "Regression", "phase_schedule": ""}, id="any-text"),
    pytest.param({"cat_features": [True, False]}, id="cat-features-list"),
    pytest.param({"cat_features": (True,)}, id="cat-features-tuple"),
    pytest.param({"cat_features": np.array([True, False, True])}, id="cat-features-numpy"),
    pytest.param({"monotone_constraints": [1, -1, 0, 127, -128]}, id="int8-list"),
    pytest.param({"feature_gain_prior": (0.5, 1)}, id="float-tuple"),
    pytest.param({"feature_gain_prior": np.array([0.5, 2.0])}, id="float-numpy"),
    pytest.param({"feature_view_groups": [0, 2**32 - 1]}, id="uint32-list"),
    pytest.param({"class_weights": NoLength()}, id="length-failure-ignored"),
    pytest.param({"class_weights": range(3)}, id="range"),
    pytest.param({"fold_ordered": 1000, "thermal": -1.5, "adam_eps": 0.0}, id="clamped-quietly"),
]


@pytest.mark.parametrize("kwargs", ACCEPTED)
def test_constructor_accepts(kwargs):
    assert isinstance(VarnoltModel(**kwargs), VarnoltModel)


class InterruptedLength(NoLength):
    """A Ctrl-C that lands while the length is taken."""

    def __len__(self):
        raise KeyboardInterrupt


def test_a_ctrl_c_while_a_list_is_read_ends_the_call():
    # A failing length is only a lost capacity hint, but an interrupt is the user's.
    with pytest.raises(KeyboardInterrupt):
        VarnoltModel(class_weights=InterruptedLength())


def test_failed_construction_leaves_the_interpreter_clean():
    with pytest.raises(TypeError):
        VarnoltModel(honest=1)
    # A later successful call sees no pending exception.
    assert isinstance(VarnoltModel(honest=True), VarnoltModel)


def stored_options(tmp_path, *args, **kwargs):
    """The model record's option fields as the constructor stored them, read back through the
    model file (the only place that shows the whole record)."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(40, 3))
    model = VarnoltModel(*args, **kwargs)
    model.fit(x, x[:, 0], 1)
    path = tmp_path / "model.json"
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]


NAN = float("nan")

# (positional arguments, keyword arguments, expected stored values). A clamp passes NaN through;
# that case is left to the C++ rule tests, since the file's spelling of NaN is not ours.
STORED = [
    pytest.param((0.1, 3), {}, {"learning_rate": 0.1, "max_depth": 3, "seed": 0},
                 id="positional"),
    pytest.param((), {"seed": None, "learning_rate": 1, "max_depth": True},
                 {"seed": 0, "learning_rate": 1.0, "max_depth": 1}, id="conversions"),
    pytest.param((), {"seed": 2**64 - 1, "num_bins": np.uint64(64)},
                 {"seed": 2**64 - 1, "num_bins": 64}, id="uint64-range"),
    pytest.param((), {"fold_ordered": 1, "main_effect_depth": 0, "corrective_blocks": 1000,
                      "cyclic_partner_bins": 1, "leaf_eb_min_trees": 3},
                 {"fold_ordered": 2, "main_effect_depth": 1, "corrective_blocks": 256,
                  "cyclic_partner_bins": 2, "leaf_eb_min_trees": 5}, id="integer-rules"),
    pytest.param((), {"jit_catpair_k_buckets": 255, "complement_debias_mode": 255},
                 {"jit_catpair_k_buckets": 8, "complement_debias_mode": 3}, id="uint8-rules"),
    pytest.param((), {"thermal": NAN, "cfe_smooth": 0.0, "adam_eps": 0.0,
                      "residual_focus_max_scale": NAN, "jit_catpair_gain_margin": 0.5},
                 {"thermal": 0.0, "cfe_smooth": 1e-6, "adam_eps": 1e-12,
                  "residual_focus_max_scale": 1.0, "jit_catpair_gain_margin": 1.0},
                 id="at-least-rules"),
    pytest.param((), {"dart_rate": 2.0, "soft_leaf_bandwidth": -3.0,
                      "rank_pair_temperature": 0.0, "grad_momentum": 1.0},
                 {"dart_rate": 0.9, "soft_leaf_bandwidth": -1.0, "rank_pair_temperature": 0.05,
                  "grad_momentum": 0.99}, id="clamp-rules"),
    pytest.param((), {"task": "regression", "phase_schedule": "0.5:\u00a02",
                      "monotone_constraints": (1, -1, 0),
                      "feature_gain_prior": (0.5, 1), "feature_view_groups": [0, 2**32 - 1],
                      "class_weights": range(2),
                      "cat_features": np.array([False, False, False])},
                 {"task": "regression", "phase_schedule": "0.5:\u00a02",
                  "monotone_constraints": [1, -1, 0], "feature_gain_prior": [0.5, 1.0],
                  "feature_view_groups": [0, 2**32 - 1], "class_weights": [0.0, 1.0],
                  "cat_features": [False, False, False]}, id="texts-and-lists"),
]


@pytest.mark.parametrize("args, kwargs, expected", STORED)
def test_constructor_stores_converted_and_ruled_values(tmp_path, args, kwargs, expected):
    record = stored_options(tmp_path, *args, **kwargs)
    for name, value in expected.items():
        assert record[name] == value, name
    # The fixed settings are the constructor's whatever the arguments.
    assert (record["cfe_aggmax"], record["cfe_counter"], record["goss_mode"],
            record["ordered_ctr_smooth"]) == (True, False, "newton", 30.0)
