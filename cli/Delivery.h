#pragma once
// A transfer's bytes on their way between the library and a local file: written to the output
// (or read from the input), counted on the progress line, and a local failure kept while the
// library stops the transfer, to be told once it has.

#include <telwire/Outcome.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Failure.h"
#include "LocalFile.h"
#include "OutputFile.h"
#include "Progress.h"

namespace telwire::cli {

class Delivery {
 public:
  /// total gives the size, when it is known, once the first bytes arrive (-1 when not).
  Delivery(OutputFile& out, bool showProgress, std::function<std::int64_t()> total);
  /// The sink the library hands the bytes to.
  ByteSink Sink();
  /// Ends the progress line; throws the local failure that stopped the transfer, if one did.
  void Finish();

 private:
  OutputFile& out_;
  bool showProgress_;
  std::function<std::int64_t()> total_;
  std::unique_ptr<Progress> progress_;
  std::optional<Failure> failure_;
};

class Supply {
 public:
  Supply(LocalFile& in, bool showProgress);
  /// The source the library takes the bytes from.
  ByteSource Source();
  /// As Delivery::Finish.
  void Finish();

 private:
  LocalFile& in_;
  Progress progress_;
  std::optional<Failure> failure_;
};

}  // namespace telwire::cli
