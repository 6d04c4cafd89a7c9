# Two entry points: `make demo` bins a real data set and builds a credit scorecard,
# `make test` runs every test (C++ and Python). Both install what they need when it is missing: the demo only the package, pandas
# and matplotlib (requirements-demo.txt), the tests everything (requirements-dev.txt).
SHELL := /bin/bash
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD_CPP ?= build/cpp
export PATH := $(abspath $(VENV))/bin:$(PATH)

DEMO_REPORT := build/binning-report.html
SCORECARD_REPORT := build/scorecard-report.html
WALKTHROUGH := examples/scorecard_walkthrough.py

.PHONY: demo test test-cpp test-python lint install install-demo system-deps venv demo-venv clean

system-deps:
	@bash scripts/ensure_system_deps.sh

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

# The test set includes the demo's, so a full install also satisfies the demo.
$(VENV)/.deps-stamp: requirements-dev.txt requirements-demo.txt | $(PY)
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@ $(VENV)/.demo-stamp

$(VENV)/.demo-stamp: requirements-demo.txt | $(PY)
	$(PY) -m pip install -q -r requirements-demo.txt
	touch $@

venv: $(VENV)/.deps-stamp

demo-venv: $(VENV)/.demo-stamp

install: system-deps venv
	$(PY) -m pip install -q --no-build-isolation .

install-demo: demo-venv
	@NEED_GTEST=0 bash scripts/ensure_system_deps.sh
	$(PY) -m pip install -q --no-build-isolation .

# The binner on whole tables, then a credit scorecard with its stability checks, then the
# low-level layer; the last lines say where the reports and the walk-through are.
demo: install-demo
	$(PY) examples/treebin_demo.py --report $(DEMO_REPORT)
	$(PY) $(WALKTHROUGH) --report $(SCORECARD_REPORT)
	$(PY) examples/demo.py
	@echo
	@echo "Binning report (open it in a browser):   $(abspath $(DEMO_REPORT))"
	@echo "Scorecard report (open it in a browser): $(abspath $(SCORECARD_REPORT))"
	@echo "Scorecard walk-through (read it, rerun it with $(PY) $(WALKTHROUGH)):"
	@echo "  $(abspath $(WALKTHROUGH))"

test: test-cpp test-python

test-cpp: system-deps venv
	cmake -S . -B $(BUILD_CPP) -G Ninja -DDISCRETIZERS_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_CPP) -j2
	ctest --test-dir $(BUILD_CPP) --output-on-failure -j2

test-python: install
	$(PY) -m pytest tests/python tests/treebin

# Lint and format checks: ruff for Python, clang-format (the repository's .clang-format) for C++.
LINTED_PYTHON := python tests benchmarks examples scripts
lint: venv
	@NEED_GTEST=0 NEED_CLANG_FORMAT=1 bash scripts/ensure_system_deps.sh
	$(PY) -m ruff check $(LINTED_PYTHON)
	$(PY) -m ruff format --check $(LINTED_PYTHON)
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

# AddressSanitizer and UndefinedBehaviorSanitizer run of the C++ and the Python tests, in
# build/cpp-asan; the module installed in $(VENV) is left as it is.
.PHONY: sanitize
sanitize: system-deps venv
	VENV=$(VENV) bash scripts/sanitize.sh

# Every C++ test executable under valgrind's memcheck, built (Debug) in build/cpp-memcheck.
.PHONY: memcheck
memcheck: system-deps venv
	BUILD_MEMCHECK=build/cpp-memcheck bash scripts/memcheck.sh

clean:
	rm -rf build
