// SecretString wipes what it held: while a test watches, no block freed holds the secret. The
// program's own allocation functions (FreedBlocks.h) look at each block as it is freed; a plain
// std::string shows that they see what is left behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "FreedBlocks.h"
#include "telwire/SecretString.h"
#include "telwire/Tls.h"

namespace telwire {
namespace {

// Longer than a string's own short buffer, so that its bytes live in a block of the heap.
constexpr char kSecret[] = "a-pass-phrase-long-enough-for-the-heap-0123456789";
constexpr char kLonger[] =
    "a-pass-phrase-long-enough-for-the-heap-0123456789 and then some more of it, longer";

TEST(SecretStringTest, LeavesNoCopyInFreedMemory) {
  const struct {
    const char* what;
    std::function<void()> use;
    bool leavesIt;
  } rows[] = {
      {"a std::string, which does", [] { std::string plain(kSecret); }, true},
      {"destroyed", [] { SecretString secret(kSecret); }, false},
      {"given a longer value",
       [] {
         SecretString secret(kSecret);
         secret = kLonger;
       },
       false},
      {"given a shorter value",
       [] {
         SecretString secret(kSecret);
         secret = "short";
       },
       false},
      {"copied and assigned",
       [] {
         SecretString secret(kSecret);
         SecretString copy(secret);
         SecretString other("x");
         other = copy;
       },
       false},
      {"moved",
       [] {
         SecretString secret(kSecret);
         SecretString moved(std::move(secret));
         SecretString other;
         other = std::move(moved);
       },
       false},
      {"a key's pass phrase in TlsOptions, copied",
       [] {
         TlsOptions options;
         options.keyPassword = kSecret;
         const TlsOptions copy = options;
         EXPECT_EQ(copy.keyPassword, kSecret);
       },
       false},
  };
  for (const auto& row : rows) {
    test::WatchFreedBlocks(kSecret);
    row.use();
    EXPECT_EQ(test::FreedBlocksHolding() > 0, row.leavesIt) << row.what;
  }
}

TEST(SecretStringTest, HoldsItsValueThroughCopiesMovesAndAssignments) {
  SecretString secret("first");
  SecretString copy = secret;
  secret = kLonger;
  EXPECT_EQ(copy.text(), "first");
  EXPECT_EQ(secret.text(), kLonger);
  SecretString moved(std::move(secret));
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moved from, and wiped
  EXPECT_EQ(moved, kLonger);
  copy = std::move(moved);
  EXPECT_EQ(copy.size(), sizeof kLonger - 1);
}

}  // namespace
}  // namespace telwire
