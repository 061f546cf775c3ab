""""poisson" on counts of low mean at the default settings, beside XGBoost and LightGBM at the same
settings: how far the held-out mean prediction falls below the held-out labels' mean, and what
`max_delta_step` 0.7, a smaller step and shallower trees do to it.

Draws 0-4 (`default_rng(draw)`) of 800 rows: five normal columns, counts Poisson(exp(log(m) +
0.3 x0 - 0.2 x1)) for a mean m of about 0.2 (and, for contrast, 2), the first 560 rows trained
on and the last 240 held out; 28 rounds. varnolt at its defaults (`learning_rate` 0.3,
`max_depth` 6, `lambda_reg` 1, `min_child_weight` 1), with `max_delta_step` 0.7, with
`learning_rate` 0.1 and with `max_depth` 3 beside it; XGBoost with the same (eta 0.3, depth 6,
lambda 1, min_child_weight 1, 256 bins, `tree_method` "hist") at `max_delta_step` 0 and at its
Poisson default 0.7; LightGBM with depth 6, 64 leaves, lambda_l2 1, min_sum_hessian_in_leaf 1,
min_data_in_leaf 1, 255 bins at `poisson_max_delta_step` 0.7 (its default). Prints per mean and
library the held-out mean prediction over the held-out labels' mean (median and range over the
draws) and the held-out mean Poisson deviance beside a constant's (the training mean).

    PYTHONPATH=build/test python3 bench/poisson_low_counts.py
"""

import numpy as np

ROWS, TRAIN, ROUNDS = 800, 560, 28
MEANS = (0.2, 2.0)
DRAWS = range(5)


def deviance(mu, y):
    mu = np.asarray(mu, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / mu), 0.0) - (y - mu)
    return float(2.0 * np.mean(terms))


def draw(seed, mean):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(ROWS, 5))
    y = rng.poisson(np.exp(np.log(mean) + 0.3 * x[:, 0] - 0.2 * x[:, 1])).astype(np.float64)
    return x[:TRAIN], y[:TRAIN], x[TRAIN:], y[TRAIN:]


def varnolt_fit(**options):
    def fit(x, y, xh):
        import varnolt  # noqa: PLC0415

        model = varnolt.VarnoltModel(task="poisson", seed=7, **options)
        model.fit(x, y, ROUNDS)
        return np.asarray(model.predict(xh))
    return fit


def xgboost_fit(step):
    def fit(x, y, xh):
        import xgboost as xgb  # noqa: PLC0415

        params = {"objective": "count:poisson", "eta": 0.3, "max_depth": 6, "lambda": 1.0,
                  "min_child_weight": 1.0, "max_bin": 256, "tree_method": "hist",
                  "max_delta_step": step, "nthread": 1, "seed": 7}
        booster = xgb.train(params, xgb.DMatrix(x, label=y), ROUNDS)
        return booster.predict(xgb.DMatrix(xh))
    return fit


def lightgbm_fit(x, y, xh):
    import lightgbm as lgb  # noqa: PLC0415

    params = {"objective": "poisson", "learning_rate": 0.3, "max_depth": 6, "num_leaves": 64,
              "lambda_l2": 1.0, "min_sum_hessian_in_leaf": 1.0, "min_data_in_leaf": 1,
              "max_bin": 255, "num_threads": 1, "seed": 7, "verbose": -1}
    booster = lgb.train(params, lgb.Dataset(x, label=y), ROUNDS)
    return booster.predict(xh)


FITS = {"varnolt (defaults)": varnolt_fit(),
        "varnolt, max_delta_step 0.7": varnolt_fit(max_delta_step=0.7),
        "varnolt, learning_rate 0.1": varnolt_fit(learning_rate=0.1),
        "varnolt, max_depth 3, learning_rate 0.1": varnolt_fit(max_depth=3, learning_rate=0.1),
        "XGBoost, max_delta_step 0": xgboost_fit(0.0),
        "XGBoost, max_delta_step 0.7": xgboost_fit(0.7),
        "LightGBM, poisson_max_delta_step 0.7": lightgbm_fit}


def main():
    print("| labels' mean | library | held-out mean / labels: median (range) "
          "| held-out deviance: median (constant) |")
    print("|---|---|---|---|")
    for mean in MEANS:
        data = [draw(seed, mean) for seed in DRAWS]
        constant = np.median([deviance(np.full(len(yh), y.mean()), yh) for _, y, _, yh in data])
        for name, fit in FITS.items():
            ratios, devs = [], []
            for x, y, xh, yh in data:
                mu = fit(x, y, xh)
                ratios.append(float(np.mean(mu) / np.mean(yh)))
                devs.append(deviance(mu, yh))
            print(f"| {mean} | {name} | {np.median(ratios):.2f} ({min(ratios):.2f}-"
                  f"{max(ratios):.2f}) | {np.median(devs):.3f} ({constant:.3f}) |", flush=True)


if __name__ == "__main__":
    main()
