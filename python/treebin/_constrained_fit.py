"""A column's fitted bins after the scorecard constraints: small bins merged, a monotonic
trend enforced, special bins inserted before the missing bin.

The core has already fitted the column with its special rows set apart (they reached it as
missing values, so they sit in its missing bin and shaped no split). This step only merges
regular bins and splits the missing bin into the special bins and what is really missing.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._bin_statistics import bin_statistics
from ._constraints import (
    small_bin_merge_plan,
    small_unordered_bin_groups,
    trend_merge_plan,
)
from ._fitting import ColumnFit, EncodedColumn, EncodedTarget
from ._numeric_bins import float32_edges, numeric_bins


@dataclass(frozen=True)
class ColumnConstraints:
    """What to apply to one column; the defaults change nothing."""

    n_special: int = 0
    special_rows: np.ndarray | None = None  # special bin of every training row, -1: none
    trend: str | None = None
    min_bin_share: float | None = None

    @property
    def active(self) -> bool:
        return self.n_special > 0 or self.trend is not None or self.min_bin_share is not None


def bins_of_rows(fit: ColumnFit, column: EncodedColumn, n_regular: int,
                 missing_bin: int) -> np.ndarray:
    """The bin of every row of an encoded column under `fit`: its regular bin among the
    first `n_regular`, or `missing_bin` for missing values, unseen categories and every row
    of an untrained fit."""
    if column.categorical:
        # Code -1 (a missing category) reads the appended last entry.
        table = np.append(fit.category_bins if fit.trained else
                          np.full(column.n_categories, missing_bin), missing_bin)
        return table[column.values].astype(np.intp)
    return numeric_bins(column.values, float32_edges(fit.edges),
                        n_regular if fit.trained else 0, missing_bin)


def regular_bin_of_rows(fit: ColumnFit, column: EncodedColumn) -> np.ndarray:
    """The core's regular bin of every training row, -1 for rows in its missing bin."""
    n_regular = fit.n_bins - 1
    bins = bins_of_rows(fit, column, n_regular, -1)
    bins[bins >= n_regular] = -1
    return bins


def _target_totals(rows_bin, n_bins, target: EncodedTarget, class_weights):
    """Per regular bin, the columns whose rates or means are compared: the weight of each
    class of each output, or the weighted sum of each output."""
    if target.n_classes is not None:
        return np.hstack([table[:n_bins] for table in class_weights])
    inside = rows_bin >= 0
    weight = target.sample_weight[inside].astype(np.float64)
    return np.column_stack(
        [
            np.bincount(
                rows_bin[inside],
                weights=weight * target.y[inside, k].astype(np.float64),
                minlength=n_bins,
            )
            for k in range(target.y.shape[1])
        ]
    )


def constrain_column_fit(
    fit: ColumnFit,
    column: EncodedColumn,
    target: EncodedTarget,
    criterion: str,
    constraints: ColumnConstraints,
) -> ColumnFit:
    """The column's fit with its regular bins merged as the constraints ask and its special
    bins inserted; the same fit when no constraint applies."""
    if not constraints.active:
        return fit
    n_regular = fit.n_bins - 1 if fit.trained else 0
    rows_bin = regular_bin_of_rows(fit, column)
    group_of_bin = np.arange(n_regular)
    if n_regular > 1:
        weights = fit.weights[:n_regular].astype(np.float64)
        totals = _target_totals(rows_bin, n_regular, target, fit.class_weights)
        if constraints.min_bin_share is not None:
            total_weight = float(np.sum(target.sample_weight, dtype=np.float64))
            if column.categorical:
                group_of_bin = small_unordered_bin_groups(
                    weights, totals, constraints.min_bin_share, total_weight
                )
                # The core's last regular bin holds the categories left over ("other"):
                # its group stays last.
                rest = group_of_bin[-1]
                group_of_bin = np.where(
                    group_of_bin == rest,
                    group_of_bin.max(),
                    group_of_bin - (group_of_bin > rest),
                )
            else:
                starts = small_bin_merge_plan(
                    weights, totals, constraints.min_bin_share, total_weight
                )
                group_of_bin = np.repeat(
                    np.arange(starts.size), np.diff(np.append(starts, n_regular))
                )
        if constraints.trend is not None and not column.categorical:
            n_groups = int(group_of_bin.max()) + 1
            grouped_weights = np.bincount(group_of_bin, weights=weights, minlength=n_groups)
            # Binary: the rate of the second class; real: the mean of the one output.
            event_totals = totals[:, -1]
            grouped_totals = np.bincount(group_of_bin, weights=event_totals, minlength=n_groups)
            starts = trend_merge_plan(
                grouped_weights,
                grouped_totals,
                constraints.trend,
                binary=target.n_classes is not None,
            )
            regroup = np.repeat(np.arange(starts.size), np.diff(np.append(starts, n_groups)))
            group_of_bin = regroup[group_of_bin]
    n_groups = int(group_of_bin.max()) + 1 if n_regular else 0
    n_bins = n_groups + constraints.n_special + 1

    row_bins = np.full(rows_bin.shape[0], n_bins - 1, dtype=np.intp)
    regular = rows_bin >= 0
    row_bins[regular] = group_of_bin[rows_bin[regular]]
    if constraints.special_rows is not None:
        special = constraints.special_rows >= 0
        row_bins[special] = n_groups + constraints.special_rows[special]
    stats = bin_statistics(
        row_bins, n_bins, target.y, target.sample_weight, target.n_classes, criterion
    )
    stats.predictions[-1] = np.nan  # the missing bin predicts nothing, as in the core

    # Bins that stay as the core made them keep the core's own figures.
    sizes = np.bincount(group_of_bin, minlength=n_groups)
    for old in np.flatnonzero(sizes[group_of_bin] == 1):
        new = group_of_bin[old]
        stats.counts[new] = fit.counts[old]
        stats.weights[new] = fit.weights[old]
        stats.predictions[new] = fit.predictions[old]
        for table, core_table in zip(stats.class_weights, fit.class_weights):
            table[new] = core_table[old]

    edges, category_bins = fit.edges, fit.category_bins
    if not column.categorical and fit.trained and n_regular:
        first_of_group = np.flatnonzero(np.diff(group_of_bin, prepend=-1))
        edges = np.asarray(fit.edges)[first_of_group[1:] - 1]
    if column.categorical and fit.trained and category_bins is not None:
        old_bins = np.asarray(category_bins, dtype=np.int64)
        remap = np.append(group_of_bin, n_bins - 1)  # the old missing bin stays last
        category_bins = remap[np.minimum(old_bins, n_regular)].astype(category_bins.dtype)
    return ColumnFit(
        kind=fit.kind,
        trained=fit.trained,
        edges=edges,
        category_bins=category_bins,
        counts=stats.counts,
        weights=stats.weights,
        predictions=stats.predictions,
        class_weights=stats.class_weights,
    )
