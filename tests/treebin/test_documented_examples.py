"""The examples of the docstrings of the binning tables, plots and report, and every python
block of the README, run as written from the repository's root."""

import contextlib
import doctest
import io
import re
import sys
from pathlib import Path

import matplotlib
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from treebin._reporting import _binner_report, _explain  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


@pytest.mark.parametrize("module", [_explain, _binner_report], ids=lambda m: m.__name__)
def test_docstring_examples(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
    plt.close("all")


def readme_examples() -> list[tuple[str, list[str]]]:
    """Each python block of the README with the lines of the text blocks that follow it (up
    to the next python block): what the README says it prints."""
    examples = []
    for kind, body in re.findall(r"```(\w+)\n(.*?)```", README.read_text(), re.S):
        if kind == "python":
            examples.append((body, []))
        elif kind == "text" and examples:
            examples[-1][1].extend(line.rstrip() for line in body.splitlines() if line.strip())
    return examples


@pytest.mark.parametrize("block, shown", readme_examples())
def test_readme_python_blocks(block, shown, tmp_path, monkeypatch):
    # The blocks run as from the repository's root (they read examples/), writing their
    # files into a scratch folder; every line the README shows after a block is printed by
    # it, as shown.
    (tmp_path / "examples").symlink_to(README.parent / "examples")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(block, str(README), "exec"), {"__name__": "__readme__"})
    plt.close("all")
    lines = [line.rstrip() for line in printed.getvalue().splitlines()]
    missing = [line for line in shown if line not in lines]
    assert not missing, "\n".join(
        ["the README shows lines its block does not print:", *missing, "printed:", *lines]
    )
