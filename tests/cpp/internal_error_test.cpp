/*
 * Checks that kelvo::InternalError, caught as std::exception, returns its constructor message from
 * what().
 */
#include "kelvo/internal_error.hpp"

#include <gtest/gtest.h>

TEST(InternalError, CarriesItsMessage) {
    try {
        throw kelvo::InternalError("broken invariant");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "broken invariant");
    }
}
