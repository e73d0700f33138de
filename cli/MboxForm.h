#pragma once
// A message in the mboxrd form: a From_ line before it ("From SENDER DATE", the sender from
// its Return-Path field or MAILER-DAEMON, the date as asctime writes it, in UTC), every line
// that begins with ">*From " given one more ">", and an empty line after it. The message's
// own bytes are otherwise kept as they came, their line ends included; a reader of the form
// takes the added ">" off again and gets them back whole.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace telwire::cli {

class MboxForm {
 public:
  /// out takes the formed bytes; when is the date of the From_ line.
  MboxForm(std::function<void(std::string_view)> out, std::time_t when);
  /// The next bytes of the message, pieces cut anywhere.
  void Add(std::string_view piece);
  /// The end of the message: what is held, a line end when it has none, and the empty line.
  void Finish();

 private:
  void AddQuoted(std::string_view piece);
  void StartMessage();

  std::function<void(std::string_view)> out_;
  std::time_t when_;
  bool started_ = false;
  std::string header_;   ///< held until the header's end shows the Return-Path (or its cap)
  std::string pending_;  ///< the start of a line while it may still be ">*From "
  bool inLine_ = false;  ///< past the start of a line that needs no ">"
  char last_ = '\n';     ///< the last byte given out of the message
};

/// The From_ line of a message whose header section is given (or its start).
std::string FromLine(std::string_view header, std::time_t when);

}  // namespace telwire::cli
