#!/usr/bin/env bash
# Builds the C++ tests and the Python module with AddressSanitizer and UndefinedBehaviorSanitizer
# (plus the standard library's own bounds assertions) in a build folder of their own, and runs
# the GoogleTest suite and the whole Python suite against them. Any sanitizer report fails the
# run: a report stops the process that hit it, AddressSanitizer writes its reports to files (so
# that one raised in a subprocess whose exit status a test does not look at is not lost either),
# and the run fails when any report file exists at the end.
#
# The module installed in the virtual environment stays the normal build; the sanitized one is
# put first on PYTHONPATH for this run only.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${VENV:-.venv}
python="$PWD/$venv/bin/python"   # not resolved: the venv's own interpreter, with its packages
build=${BUILD_ASAN:-build/cpp-asan}
reports="$PWD/$build/sanitizer-reports"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDISCRETIZERS_BUILD_TESTS=ON -DDISCRETIZERS_BUILD_MODULE=ON -DDISCRETIZERS_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS \
  -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)"
cmake --build "$build" -j2

rm -rf "$reports"
mkdir -p "$reports"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0

echo "== C++ tests under ASan/UBSan (leak checks on)"
ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" \
  ctest --test-dir "$build" --output-on-failure -j2 || status=1

echo "== Python tests under ASan/UBSan"
# Python is not built with ASan, so the runtime must be loaded first, and with it the C++
# runtime, whose exception functions ASan intercepts when it starts; the interpreter's own
# allocations at exit are not leaks of ours. PYTHONMALLOC=malloc routes every Python object
# through the sanitized allocator, so reference-count errors in the bindings are caught too.
# allocator_may_return_null=1 keeps malloc's usual answer to an impossible request (NULL, which
# NumPy turns into MemoryError), as the tests of oversized arrays expect.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$reports/asan"
export PYTHONPATH="$PWD/$build${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONMALLOC=malloc
module=$("$python" -c 'import Discretizers; print(Discretizers.__file__)')
case "$module" in
  "$PWD/$build/"*) echo "sanitized module: $module" ;;
  *) echo "expected the sanitized module from $build, got $module" >&2; exit 1 ;;
esac
# UndefinedBehaviorSanitizer writes its reports to file descriptor 2 whatever log_path says, so
# pytest captures Python's streams only (a report must not vanish with the output of the test
# that died) and the run's output is searched for reports as well.
"$python" -m pytest tests/python -p no:cacheprovider --capture=sys 2>&1 | tee "$build/python-tests.log" \
  || status=1
unset LD_PRELOAD
if grep -q -E ': runtime error: |ERROR: (Address|Leak)Sanitizer' "$build/python-tests.log"; then
  echo "sanitizer reports in the output of the Python tests (above)" >&2
  status=1
fi

# Besides reports, the files hold warnings (an impossible allocation refused with NULL); only
# reports, which end with a SUMMARY line, fail the run.
if compgen -G "$reports/*" > /dev/null; then
  echo "== sanitizer output" >&2
  cat "$reports"/* >&2
  if grep -q '^SUMMARY: ' "$reports"/*; then status=1; fi
fi
exit $status
