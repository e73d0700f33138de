#pragma once
// The messages a mailbox command works on: "3", a list "1,3,5", a range "2-7", any mix of
// them ("1,4-6"), or "all"; resolved against the mailbox's listing where a range or "all"
// needs it.

#include <telwire/MailboxReading.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace telwire::cli {

struct MessageSelection {
  bool all = false;
  /// From and to, both included, in the order given; a single number is a range of one.
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges;

  /// Exactly one message, named by its number.
  bool Single() const { return !all && ranges.size() == 1 && ranges[0].first == ranges[0].second; }
  /// Needs the listing to know its numbers (a range of more than one, or "all").
  bool NeedsListing() const;
};

/// The selection of the text, else a usage Failure naming the option.
MessageSelection ParseSelection(const std::string& text, const std::string& what);
/// Its message numbers in the order given, each once: a range keeps the numbers the mailbox
/// lists; a single number stays as asked (the server answers for it).
std::vector<std::int32_t> SelectedNumbers(const MessageSelection& selection,
                                          const std::vector<MessageSize>& listed);

}  // namespace telwire::cli
