import numpy as np
import pytest
from dask_cluster import dask_client  # noqa: F401  (the session's Dask cluster)


@pytest.fixture
def mixed_frame():
    """A pandas frame with a numeric column (NaN and inf included), a string column with a
    missing value, a boolean column, and a class target that depends on both."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(0)
    n = 300
    amount = rng.normal(size=n) * 10
    amount[:6] = [np.nan, np.inf, -np.inf, np.nan, 0.0, 0.0]
    city = rng.choice(["paris", "lyon", "nice", "lille"], size=n).astype(object)
    city[10:14] = None
    flag = rng.random(n) < 0.5
    score = np.nan_to_num(amount, posinf=0, neginf=0) / 10 + (city == "nice") * 1.5 + flag
    y = np.where(score + rng.normal(scale=0.5, size=n) > 0.7, "bad", "good")
    frame = pd.DataFrame({"amount": amount, "city": city, "flag": flag})
    return frame, y


@pytest.fixture
def to_polars():
    """Turns a pandas frame into a polars frame column by column (no pyarrow needed)."""
    pl = pytest.importorskip("polars")
    return lambda frame: pl.DataFrame(
        {
            name: [None if v is None or v != v else v for v in frame[name].to_list()]
            if frame[name].dtype == object or str(frame[name].dtype) == "str"
            else frame[name].to_list()
            for name in frame.columns
        }
    )
