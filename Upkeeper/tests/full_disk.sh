#!/bin/sh
# Runs the full-disk case of the package test in a private mount namespace;
# skipped (exit 77) where this machine allows no such namespace, failed on CI.
. "$(dirname "$0")/../../tests/support/test_env.sh"
if ! unshare -m true 2>/dev/null; then
  [ "$(id -u)" = 0 ] || velk_skip_or_fail "needs root for a private mount namespace (unshare -m)"
  velk_skip_or_fail "no private mount namespace can be made here (unshare -m)"
fi
exec unshare -m "$@" --gtest_filter=*FullDisk*
