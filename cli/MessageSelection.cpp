/*
 * Parses a selection from its text alone, then matches its ranges with the mailbox's listing in a
 * second step. NeedsListing sits between the two and tells whether that listing matters. When it
 * returns false, SelectedNumbers doesn't read its listed argument, so an empty vector will do.
 */
#include "MessageSelection.h"

#include <set>

#include "Arguments.h"
#include "Failure.h"

namespace telwire::cli {
namespace {

std::int32_t NumberOf(const std::string& text, const std::string& what) {
  return static_cast<std::int32_t>(ParseNumber(text, what, 1, INT32_MAX));
}

}  // namespace

bool MessageSelection::NeedsListing() const {
  if (all) return true;
  for (const auto& range : ranges)
    if (range.first != range.second) return true;
  return false;
}

MessageSelection ParseSelection(const std::string& text, const std::string& what) {
  MessageSelection selection;
  if (text == "all") {
    selection.all = true;
    return selection;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the count is npos and the item runs to the end of the text.
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    const std::size_t dash = item.find('-');
    if (dash == std::string::npos) {
      const std::int32_t number = NumberOf(item, what);
      selection.ranges.emplace_back(number, number);
    } else {
      const std::int32_t from = NumberOf(item.substr(0, dash), what);
      const std::int32_t to = NumberOf(item.substr(dash + 1), what);
      if (to < from)
        throw UsageError(what + " \"" + item + "\" is a range that ends before it begins");
      // "4-4" is stored just as "4" is, so it too is taken without a look at the listing.
      selection.ranges.emplace_back(from, to);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return selection;
}

std::vector<std::int32_t> SelectedNumbers(const MessageSelection& selection,
                                          const std::vector<MessageSize>& listed) {
  std::vector<std::int32_t> numbers;
  std::set<std::int32_t> taken;
  const auto take = [&](std::int32_t number) {
    // insert reports false for a number already taken, so "3,1-4" over a listing of 1 to 4 gives
    // 3, 1, 2, 4.
    if (taken.insert(number).second) numbers.push_back(number);
  };
  if (selection.all) {
    for (const MessageSize& message : listed) take(message.number);
    return numbers;
  }
  for (const auto& [from, to] : selection.ranges) {
    if (from == to) {
      take(from);
      continue;
    }
    for (const MessageSize& message : listed)
      if (message.number >= from && message.number <= to) take(message.number);
  }
  return numbers;
}

}  // namespace telwire::cli
