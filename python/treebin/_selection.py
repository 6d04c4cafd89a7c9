"""Which features a scorecard keeps: information value bounds, correlated pairs and the signs
of the coefficients.

The steps run in this order, each on the features the previous ones kept:

1. ``min_iv`` and ``max_iv``: a feature whose information value lies outside them goes.
2. ``max_correlation``: the features are taken by descending information value, and one goes
   when the absolute (weighted) correlation of its WoE with that of a feature already kept
   exceeds the bound; of a correlated pair the lower-IV feature goes.
3. ``drop_wrong_signs``: after the linear model is fitted, while a kept feature has a
   coefficient of the wrong sign, the one of them with the lowest information value goes and
   the model is refitted.

Every feature gets a reason when it goes; `selection_frame` lays the record out.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence

import numpy as np

KEPT = ""


def weighted_correlation(a: np.ndarray, b: np.ndarray, weights: np.ndarray) -> float:
    """Pearson correlation of two columns under sample weights; 0 when either is constant."""
    total = weights.sum()
    mean_a, mean_b = (weights @ a) / total, (weights @ b) / total
    da, db = a - mean_a, b - mean_b
    var_a, var_b = weights @ (da * da), weights @ (db * db)
    if var_a <= 0 or var_b <= 0:
        return 0.0
    return float((weights @ (da * db)) / np.sqrt(var_a * var_b))


def screen_features(
    names: Sequence[str],
    ivs: np.ndarray,
    woe: np.ndarray,
    weights: np.ndarray,
    min_iv: float | None,
    max_iv: float | None,
    max_correlation: float | None,
) -> list[str]:
    """Steps 1 and 2: the reason each feature goes (`KEPT` for those kept)."""
    reasons = [KEPT] * len(names)
    for j, iv in enumerate(ivs):
        if min_iv is not None and iv < min_iv:
            reasons[j] = f"IV {iv:.4f} below min_iv={min_iv:g}"
        elif max_iv is not None and iv > max_iv:
            reasons[j] = f"IV {iv:.4f} above max_iv={max_iv:g}"
    if max_correlation is not None:
        kept: list[int] = []
        for j in sorted(
            (j for j in range(len(names)) if reasons[j] == KEPT), key=lambda j: -ivs[j]
        ):
            for k in kept:
                r = weighted_correlation(woe[:, j], woe[:, k], weights)
                if abs(r) > max_correlation:
                    reasons[j] = (
                        f"WoE correlated with {names[k]!r} (r = {r:.3f}, "
                        f"max_correlation={max_correlation:g}), whose IV is higher"
                    )
                    break
            else:
                kept.append(j)
    return reasons


def drop_wrong_signs(
    fit: Callable[[np.ndarray], np.ndarray],
    names: Sequence[str],
    ivs: np.ndarray,
    reasons: list[str],
) -> np.ndarray:
    """Step 3: refits (``fit(kept_mask) -> coefficients of the kept features``) until no
    kept coefficient is positive, dropping the lowest-IV wrong-signed feature each time.
    Returns the last coefficients, one per feature (0 for those dropped)."""
    while True:
        kept = np.array([reason == KEPT for reason in reasons])
        coef = np.zeros(len(names))
        if not kept.any():
            return coef
        coef[kept] = fit(kept)
        wrong = [j for j in np.flatnonzero(kept) if coef[j] > 0]
        if not wrong:
            return coef
        worst = min(wrong, key=lambda j: ivs[j])
        reasons[worst] = (
            f"wrong sign: coefficient {coef[worst]:+.4f} with the other kept "
            f"features (drop_wrong_signs)"
        )


def selection_columns(
    names: Sequence[str], ivs: np.ndarray, reasons: Sequence[str]
) -> dict[str, list]:
    """The selection record as columns: ``feature``, ``iv``, ``selected``, ``reason``."""
    return {
        "feature": list(names),
        "iv": [float(v) for v in ivs],
        "selected": [reason == KEPT for reason in reasons],
        "reason": list(reasons),
    }
