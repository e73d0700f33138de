/*
 * Sets two codes in turn and lets InOutCheck raise: the later 103 replaces 105, and raising resets
 * the pending code to 0, so the next check is quiet.
 */
#include <gtest/gtest.h>

#include "telwire/Exception.h"
#include "telwire/InOutResult.h"

namespace telwire {
namespace {

TEST(InOutCheck, RaisesTheLastPendingCodeOnceAndClearsIt) {
  EXPECT_NO_THROW(InOutCheck());
  SetInOutResult(105);
  SetInOutResult(103);
  try {
    InOutCheck();
    FAIL() << "nothing raised";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Code(), 103);
    EXPECT_STREQ(e.what(), "I/O error 103");
  }
  EXPECT_EQ(InOutResult(), 0);
  EXPECT_NO_THROW(InOutCheck());
}

}  // namespace
}  // namespace telwire
