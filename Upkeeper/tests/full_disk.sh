#!/bin/sh
# Runs the full-disk case of the package test in a private mount namespace;
# exit 77 (skipped) where this machine allows no such namespace.
unshare -m true 2>/dev/null || exit 77
exec unshare -m "$@" --gtest_filter=*FullDisk*
