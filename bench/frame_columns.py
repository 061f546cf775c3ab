"""A data frame's columns as one float64 matrix for varnolt: numeric columns as they are (missing
values as NaN), every other column as its category codes (missing as NaN); and which of them are
codes, to declare them categorical."""

import numpy as np


def frame_matrix(frame, skipped=()):
    """The columns of `frame` not named in `skipped`, side by side."""
    import pandas as pd  # noqa: PLC0415 - only the loading needs it

    columns = []
    for column in frame.columns:
        if column in skipped:
            continue
        values = frame[column]
        if pd.api.types.is_numeric_dtype(values):
            columns.append(values.to_numpy(dtype=np.float64, na_value=np.nan))
        else:
            codes = pd.Categorical(values).codes.astype(np.float64)
            codes[codes < 0] = np.nan
            columns.append(codes)
    return np.column_stack(columns)


def frame_factors(frame, skipped=()):
    """One flag per column of frame_matrix(frame, skipped): true where the column holds codes."""
    import pandas as pd  # noqa: PLC0415

    return [not pd.api.types.is_numeric_dtype(frame[c]) for c in frame.columns if c not in skipped]
