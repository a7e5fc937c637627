// QtTest side of the shared test helpers. A QtTest program that skipped a
// test and failed none ends with "Totals: N passed, 0 failed, M skipped" and
// exit code 0; CTest runs the programs that link Qt6::Test through
// tests/support/qtest_run.sh, which turns that into the skip exit code 77.
#pragma once

#include <QtTest/QTest>

#include "tests/support/test_support.h"

// Skips the current test because its environment lacks something (`why`, a
// C string), or fails it on CI, which has everything (see velk_test::OnCi).
#define VELK_QSKIP_OR_FAIL(why)                 \
  do {                                          \
    if (::velk_test::OnCi()) QFAIL(why);        \
    QSKIP(why);                                 \
  } while (0)
