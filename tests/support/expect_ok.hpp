#pragma once
// EXPECT_OK / ASSERT_OK: the Status or Result succeeded; on failure the test
// prints the error's message.
#include <gtest/gtest.h>

#include "common/error.hpp"

namespace cratelens::testing {

inline ::testing::AssertionResult isOk(const char* expression, const Status& status) {
    if (status.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expression << " failed: " << status->message();
}

template <class T>
::testing::AssertionResult isOk(const char* expression, const Result<T>& result) {
    if (result.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expression << " failed: " << result.error().message();
}

}  // namespace cratelens::testing

#define EXPECT_OK(expression) EXPECT_PRED_FORMAT1(::cratelens::testing::isOk, expression)
#define ASSERT_OK(expression) ASSERT_PRED_FORMAT1(::cratelens::testing::isOk, expression)
