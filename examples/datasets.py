"""Real data sets shipped with the examples, loaded as pandas frames."""

from pathlib import Path

import pandas as pd

DATA = Path(__file__).resolve().parent / "data"


def load_german_credit():
    """The German credit data: a frame of the 20 applicant attributes and the target, 1 for a
    bad loan (the event) and 0 for a good one.

    Returns
    -------
    X : pandas.DataFrame of shape (1000, 20)
        Numeric columns as int64, categorical ones as strings.
    y : pandas.Series of shape (1000,)
    """
    frame = pd.read_csv(DATA / "german_credit.csv.gz")
    y = (frame.pop("creditability") == "bad").astype("int64").rename("bad")
    return frame, y
