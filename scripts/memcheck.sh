#!/usr/bin/env bash
# Builds the C++ tests without optimisation (Debug) in a build folder of their own and runs every
# test executable under valgrind's memcheck. Any invalid access, use of uninitialised memory or
# leak fails the run; every executable runs even after one has failed. memcheck.supp holds the
# only suppression: GoogleTest's raw-byte printing of test parameters.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v valgrind >/dev/null 2>&1; then
  echo "Installing Debian package: valgrind"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq valgrind
fi

build=${BUILD_MEMCHECK:-build/cpp-memcheck}
cmake -S . -B "$build" -G Ninja -DDISCRETIZERS_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build" -j2

status=0
failed=()
for source in tests/cpp/*_test.cpp; do
  name=$(basename "$source" .cpp)
  echo "== memcheck: $name"
  if ! valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
      --suppressions=scripts/memcheck.supp "$build/$name"; then
    failed+=("$name")
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "memcheck failed: ${failed[*]}" >&2
fi
exit $status
