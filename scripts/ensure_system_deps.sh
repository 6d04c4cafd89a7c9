#!/usr/bin/env bash
# Installs the Debian packages the build needs (Armadillo headers, GoogleTest) when missing.
# NEED_GTEST=0 leaves GoogleTest out: the module alone does not use it (make demo).
# NEED_CLANG_FORMAT=1 adds clang-format, for make lint.
set -euo pipefail
missing=()
[ -e /usr/include/armadillo ] || missing+=(libarmadillo-dev)
if [ "${NEED_GTEST:-1}" != 0 ]; then
  [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
fi
command -v g++ >/dev/null 2>&1 || missing+=(g++)
if [ "${NEED_CLANG_FORMAT:-0}" != 0 ]; then
  command -v clang-format >/dev/null 2>&1 || missing+=(clang-format)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
