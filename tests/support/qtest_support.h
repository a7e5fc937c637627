// QtTest side of the shared test helpers. A QtTest program that skipped a
// test and failed none ends with "Totals: N passed, 0 failed, M skipped",
// which velk_add_test registers as CTest's SKIP_REGULAR_EXPRESSION for the
// programs that link Qt6::Test.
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
