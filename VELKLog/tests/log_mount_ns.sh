#!/bin/sh
# Runs the log tests that mount small tmpfs folders in a private mount
# namespace; exit 77 (skipped) where this machine allows no such namespace.
unshare -m true 2>/dev/null || exit 77
VELK_LOG_MOUNT_TEST=1 exec unshare -m "$@" --gtest_filter=*FullDisk*:*AnotherFileSystem*
