"""The examples of the docstrings of the binning tables, plots and report, and every python
block of the README, run as written from the repository's root."""

import doctest
import re
import sys
from pathlib import Path

import matplotlib
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from treebin._reporting import _explain  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def test_docstring_examples():
    result = doctest.testmod(_explain, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
    plt.close("all")


@pytest.mark.parametrize("block", re.findall(r"```python\n(.*?)```", README.read_text(),
                                             re.S))
def test_readme_python_blocks(block, tmp_path, monkeypatch):
    # The blocks run as from the repository's root (they read examples/), writing their
    # files into a scratch folder.
    (tmp_path / "examples").symlink_to(README.parent / "examples")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    exec(compile(block, str(README), "exec"), {"__name__": "__readme__"})
    plt.close("all")
