"""The module functions pcf_hash_keys, pcf_posterior_apply and pcf_posterior_oof_apply: worked
values, layouts, result arrays and every argument error."""

import math
import re

import numpy as np
import pytest

from varnolt import pcf_hash_keys, pcf_posterior_apply, pcf_posterior_oof_apply

I64_MIN = -(2 ** 63)
I64_MAX = 2 ** 63 - 1
LAYOUT = "The given array is not contiguous or is misaligned."


def i64(values):
    return np.asarray(values, dtype=np.int64)


# --- pcf_hash_keys -----------------------------------------------------------------------------

WORKED_KEYS = [
    # cells of the row, hash_bins = 0, 1000, 7
    ((1.0, 2.0), 7491564471195523743, 406, 1),
    ((2.0, 1.0), 2389160480218895816, 221, 1),
    ((0.0, 0.0), 5469346124769434224, 0, 0),
    ((math.nan, 0.0), 5469346124769434224, 0, 0),
    ((-1.5, 3.9), 8020407879006000713, 723, 3),
]


@pytest.mark.parametrize("cells, full, bins1000, bins7", WORKED_KEYS)
def test_hash_keys_worked_values(cells, full, bins1000, bins7):
    x = np.array([cells], dtype=np.float64)
    assert pcf_hash_keys(x, [0, 1], 0).tolist() == [full]
    assert pcf_hash_keys(x, [0, 1], 1000).tolist() == [bins1000]
    assert pcf_hash_keys(x, [0, 1], 7).tolist() == [bins7]


@pytest.mark.parametrize("hash_bins", [0, 10, I64_MAX])
def test_one_column_key_is_the_code(hash_bins):
    x = np.zeros((6, 3))
    x[:, 2] = [123.9, -3.7, -math.inf, math.nan, 7.0, math.inf]
    keys = pcf_hash_keys(x, [2], hash_bins)
    assert keys.tolist() == [123, -3, I64_MIN, 0, 7, I64_MAX]


def test_result_is_a_new_contiguous_writable_int64_array():
    x = np.array([[1.0, 2.0], [2.0, 1.0]])
    keys = pcf_hash_keys(x, (0, 1), hash_bins=0)
    assert keys.dtype == np.int64 and keys.ndim == 1 and keys.shape == (2,)
    assert keys.flags["C_CONTIGUOUS"] and keys.flags["WRITEABLE"]
    keys[0] = 5  # owns a buffer of its own
    assert pcf_hash_keys(x, [0, 1], 0)[0] == 7491564471195523743
    empty = pcf_hash_keys(np.zeros((0, 3)), [0, 2], 0)
    assert empty.dtype == np.int64 and empty.shape == (0,)


def test_layouts_are_read_in_place_alike():
    rows = np.array([[1.0, 2.0], [2.0, 1.0], [-1.5, 3.9]])
    expected = [7491564471195523743, 2389160480218895816, 8020407879006000713]
    wide = np.full((6, 4), 99.0)
    wide[::2, ::2] = rows
    for x in (rows, np.asfortranarray(rows), wide[::2, ::2], rows[::-1][::-1]):
        assert pcf_hash_keys(x, [0, 1], 0).tolist() == expected
    assert pcf_hash_keys(rows[::-1], [0, 1], 0).tolist() == expected[::-1]
    before = rows.copy()
    pcf_hash_keys(rows, [1, 0, 1], 5)
    assert np.array_equal(rows, before)


def test_binned_keys_stay_in_range_and_slots_matter():
    rng = np.random.default_rng(0)
    x = rng.normal(scale=1e6, size=(500, 3))
    x[::7, 1] = math.nan
    for bins in (1, 3, 1000, I64_MAX):
        keys = pcf_hash_keys(x, [0, 1, 2], bins)
        assert keys.min() >= 0 and keys.max() < bins
    assert (pcf_hash_keys(x, [0, 1], 1) == 0).all()
    assert (pcf_hash_keys(x, [0, 1, 2], 0) >= 0).all()
    assert not np.array_equal(pcf_hash_keys(x, [1, 1], 0), pcf_hash_keys(x, [1], 0))


def test_cols_accepts_sequences_and_integer_arrays():
    x = np.array([[1.0, 2.0]])
    for cols in ([0, 1], (0, 1), np.array([0, 1]), np.array([0, 1], dtype=np.uint8),
                 [np.int64(0), np.int32(1)]):
        assert pcf_hash_keys(x, cols, 1000).tolist() == [406]


HASH_ERRORS = [
    # (x, cols, hash_bins, exception, message pattern)
    ([[1.0]], [0], 0, TypeError, r"argument 'x': "),
    (np.zeros((2, 2), dtype=np.int64), [0], 0, TypeError, r"argument 'x': "),
    (np.zeros((2, 2), dtype=np.float32), [0], 0, TypeError, r"argument 'x': "),
    (np.zeros(3), [0], 0, TypeError, r"argument 'x': "),
    (np.zeros((2, 2, 2)), [0], 0, TypeError, r"argument 'x': "),
    (np.zeros((2, 2), dtype=">f8"), [0], 0, TypeError, r"argument 'x': "),
    (np.zeros((2, 2)), "01", 0, TypeError, r"argument 'cols': "),
    (np.zeros((2, 2)), 3, 0, TypeError, r"argument 'cols': "),
    (np.zeros((2, 2)), [0, 1.0], 0, TypeError, r"argument 'cols': "),
    (np.zeros((2, 2)), [-1], 0, OverflowError, None),
    (np.zeros((2, 2)), [2 ** 64], 0, OverflowError, None),
    (np.zeros((2, 2)), [0], 2.0, TypeError, r"argument 'hash_bins': "),
    (np.zeros((2, 2)), [0], "1", TypeError, r"argument 'hash_bins': "),
    (np.zeros((2, 2)), [0], 2 ** 63, OverflowError, None),
    (np.zeros((2, 3)), [], -1, ValueError, re.escape("cols must not be empty")),
    (np.zeros((2, 3)), [9], -1, ValueError,
     re.escape("hash_bins must be non-negative; use 0 for full tuple keys")),
    (np.zeros((2, 6)), [0, 5, 7, 8], 0, ValueError, re.escape("column 7 outside n_features=6")),
    (np.zeros((2, 0)), [0], 0, ValueError, re.escape("column 0 outside n_features=0")),
    (np.zeros((0, 2)), [2], 4, ValueError, re.escape("column 2 outside n_features=2")),
]


@pytest.mark.parametrize("x, cols, hash_bins, exc, pattern", HASH_ERRORS)
def test_hash_keys_errors(x, cols, hash_bins, exc, pattern):
    with pytest.raises(exc) as info:
        pcf_hash_keys(x, cols, hash_bins)
    assert type(info.value) is exc
    if pattern is not None:
        assert re.match(pattern, str(info.value))
    if exc is OverflowError:
        assert "argument" not in str(info.value)


def test_binding_errors():
    x = np.zeros((1, 1))
    with pytest.raises(TypeError):
        pcf_hash_keys(x, [0])
    with pytest.raises(TypeError):
        pcf_hash_keys(x, [0], 0, 1)
    with pytest.raises(TypeError):
        pcf_hash_keys(x, [0], 0, hash_bins=0)
    with pytest.raises(TypeError):
        pcf_hash_keys(x, [0], bins=0)
    assert pcf_hash_keys(hash_bins=0, cols=[0], x=x).tolist() == [0]


# --- posterior encodings -------------------------------------------------------------------------

KEYS_FIT = i64([5, 5, 5, 9])
Y_FIT = i64([0, 0, 1, 1])
FOLDS = i64([0, 1, 1, -1])
KEYS_APPLY = i64([5, 7])
APPLY_ROWS = [[0.6, 0.4, 1.386294, 0.6, 0.020136],
              [0.5, 0.5, 0.0, 0.0, 0.0]]
OOF_ROWS = [[0.5, 0.5, 1.098612, 0.5, 0.0],
            [0.666667, 0.333333, 0.693147, 0.333333, 0.056633],
            [0.666667, 0.333333, 0.693147, 0.333333, 0.056633],
            [0.0, 0.0, 0.0, 0.0, 0.0]]


def check_result(array, rows, width):
    assert isinstance(array, np.ndarray) and array.dtype == np.float64 and array.ndim == 2
    assert array.shape == (len(rows), width)
    assert array.flags["C_CONTIGUOUS"] and array.flags["WRITEABLE"]
    np.testing.assert_allclose(array, np.array(rows).reshape(len(rows), width), atol=5e-7)


def test_posterior_worked_example():
    apply = pcf_posterior_apply(KEYS_FIT, Y_FIT, KEYS_APPLY, 2, 2.0, [0.5, 0.5])
    check_result(apply, APPLY_ROWS, 5)
    result = pcf_posterior_oof_apply(KEYS_FIT, Y_FIT, FOLDS, KEYS_APPLY, 2, 2.0, [0.5, 0.5])
    assert isinstance(result, tuple) and len(result) == 2
    check_result(result[0], OOF_ROWS, 5)
    check_result(result[1], APPLY_ROWS, 5)
    assert np.array_equal(result[1], apply)


def test_posterior_keywords_prior_kinds_and_inputs_untouched():
    keys_fit = KEYS_FIT.copy()
    apply = pcf_posterior_apply(global_prior=np.array([0.5, 0.5]), alpha=2, n_classes=np.uint8(2),
                                keys_apply=KEYS_APPLY, y_fit=Y_FIT, keys_fit=keys_fit)
    check_result(apply, APPLY_ROWS, 5)
    assert np.array_equal(keys_fit, KEYS_FIT)
    # The same array may serve several parameters; read-only arrays are read in place.
    frozen = i64([0, 1, 1])
    frozen.setflags(write=False)
    out = pcf_posterior_apply(frozen, frozen, frozen, 2, 0.0, (0.5, 0.5))
    np.testing.assert_allclose(out[:, :2], [[1, 0], [0, 1], [0, 1]])


def test_posterior_edge_rows():
    empty = i64([])
    prior = [0.2, 0.3, 0.5]
    rows = pcf_posterior_apply(empty, empty, i64([4]), 3, 1.0, prior)
    np.testing.assert_allclose(rows, [[0.2, 0.3, 0.5, 0.0, 0.0, 0.0]])
    oof, apply = pcf_posterior_oof_apply(empty, empty, empty, empty, 3, 1.0, prior)
    assert oof.shape == (0, 6) and apply.shape == (0, 6)
    # K = 1 with prior [1]: probability 1, entropy drop 0.
    one = pcf_posterior_apply(i64([3, 3]), i64([0, 0]), i64([3]), 1, 5.0, [1.0])
    np.testing.assert_allclose(one, [[1.0, math.log1p(2), 2 / 7, 0.0]])
    # A NaN prior entry: every apply drop is NaN, an out-of-fold prior row keeps 0.
    oof, apply = pcf_posterior_oof_apply(i64([1, 1]), i64([0, 1]), i64([0, 0]), i64([1, 2]), 2,
                                         1.0, [math.nan, 0.5])
    assert math.isnan(apply[0, 4]) and math.isnan(apply[1, 4])
    assert oof[0, 4] == 0.0 and oof[1, 4] == 0.0
    # Every fold id negative: all zeros.
    oof, _ = pcf_posterior_oof_apply(i64([1, 2]), i64([0, 1]), i64([-1, -5]), i64([]), 2, 1.0,
                                     [0.5, 0.5])
    assert (oof == 0).all()
    # Extreme keys are ordinary keys.
    rows = pcf_posterior_apply(i64([I64_MIN, -1]), i64([1, 0]), i64([I64_MIN, -1]), 2, 0.0,
                               [0.5, 0.5])
    np.testing.assert_allclose(rows[:, :2], [[0, 1], [1, 0]])


def strided(values):
    return i64([v for x in values for v in (x, 0)])[::2]


OK = dict(keys_fit=i64([1, 2]), y_fit=i64([0, 1]), fold_ids=i64([0, 1]), keys_apply=i64([1]),
          n_classes=2, alpha=1.0, global_prior=[0.5, 0.5])

POSTERIOR_ERRORS = [
    # (functions, changed arguments, exception, message pattern)
    ("both", dict(keys_fit=[1, 2]), TypeError, r"argument 'keys_fit': "),
    ("both", dict(keys_fit=np.array([1, 2], dtype=np.int32)), TypeError,
     r"argument 'keys_fit': "),
    ("both", dict(y_fit=np.array([0.0, 1.0])), TypeError, r"argument 'y_fit': "),
    ("both", dict(keys_apply=i64([[1]])), TypeError, r"argument 'keys_apply': "),
    ("oof", dict(fold_ids=None), TypeError, r"argument 'fold_ids': "),
    ("both", dict(n_classes=2.0), TypeError, r"argument 'n_classes': "),
    ("both", dict(n_classes=-1), OverflowError, None),
    ("both", dict(n_classes=2 ** 64), OverflowError, None),
    ("both", dict(alpha="1"), TypeError, r"argument 'alpha': "),
    ("both", dict(global_prior="ab"), TypeError, r"argument 'global_prior': "),
    ("both", dict(global_prior=0.5), TypeError, r"argument 'global_prior': "),
    ("both", dict(global_prior=[0.5, "x"]), TypeError, r"argument 'global_prior': "),
    ("both", dict(n_classes=0, global_prior=[0.5]), ValueError,
     re.escape("n_classes must be positive")),
    ("both", dict(global_prior=[1.0]), ValueError,
     re.escape("global_prior length must equal n_classes")),
    ("both", dict(keys_fit=strided([1, 2])), TypeError, re.escape(LAYOUT)),
    ("both", dict(y_fit=strided([0, 1])), TypeError, re.escape(LAYOUT)),
    ("oof", dict(fold_ids=strided([0, 1])), TypeError, re.escape(LAYOUT)),
    ("both", dict(keys_apply=strided([1, 2])), TypeError, re.escape(LAYOUT)),
    ("apply", dict(y_fit=i64([0]), keys_apply=strided([1, 2])), ValueError,
     re.escape("keys_fit and y_fit must have the same length")),
    ("oof", dict(y_fit=i64([0]), keys_apply=strided([1, 2])), TypeError, re.escape(LAYOUT)),
    ("oof", dict(fold_ids=i64([0])), ValueError,
     re.escape("keys_fit, y_fit, and fold_ids must have the same length")),
    ("both", dict(y_fit=i64([0, -1])), ValueError, re.escape("label -1 outside [0, 2)")),
    ("both", dict(y_fit=i64([2, 0])), ValueError, re.escape("label 2 outside [0, 2)")),
    ("oof", dict(y_fit=i64([0, 5]), fold_ids=i64([0, -1])), ValueError,
     re.escape("label 5 outside [0, 2)")),
]


def call(function, args):
    if function == "apply":
        names = ["keys_fit", "y_fit", "keys_apply", "n_classes", "alpha", "global_prior"]
        return pcf_posterior_apply(*[args[n] for n in names])
    names = ["keys_fit", "y_fit", "fold_ids", "keys_apply", "n_classes", "alpha", "global_prior"]
    return pcf_posterior_oof_apply(*[args[n] for n in names])


@pytest.mark.parametrize("functions, changes, exc, pattern", POSTERIOR_ERRORS)
def test_posterior_errors(functions, changes, exc, pattern):
    targets = ["apply", "oof"] if functions == "both" else [functions]
    for function in targets:
        with pytest.raises(exc) as info:
            call(function, {**OK, **changes})
        assert type(info.value) is exc, function
        if pattern is not None:
            assert re.match(pattern, str(info.value)), (function, str(info.value))
        if exc is OverflowError:
            assert "argument" not in str(info.value)


def test_posterior_arguments_are_required():
    with pytest.raises(TypeError):
        pcf_posterior_apply(OK["keys_fit"], OK["y_fit"], OK["keys_apply"], 2, 1.0)
    with pytest.raises(TypeError):
        pcf_posterior_oof_apply(**OK, extra=1)


def test_arrays_are_viewed_after_every_conversion():
    # A prior whose iteration resizes keys_fit: the body must see the array as it is after the
    # conversions, not a pointer into the buffer the resize freed.
    keys_fit = i64([1, 2])

    class ResizingPrior(list):
        def __iter__(self):
            keys_fit.resize(100000, refcheck=False)
            return super().__iter__()

    with pytest.raises(ValueError, match=re.escape("keys_fit and y_fit must have the same length")):
        pcf_posterior_apply(keys_fit, i64([0, 1]), i64([1]), 2, 1.0, ResizingPrior([0.5, 0.5]))
    x = np.zeros((2, 2))

    class ResizingCols(list):
        def __iter__(self):
            x.resize((3000, 5), refcheck=False)
            return super().__iter__()

    assert pcf_hash_keys(x, ResizingCols([4]), 0).shape == (3000,)
