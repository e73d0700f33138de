#pragma once
// The open-file and save-file dialogs.

#include <string>

#include "telwire/widgets/Component.h"

namespace telwire {

/// Asks the user for a file to read: no filter, no title, no initial directory; the file
/// need not exist.
class TOpenDialog : public TComponent {
 public:
  using TComponent::TComponent;
  /// Runs the dialog modally, proposing FileName; true and FileName set when confirmed,
  /// false (FileName unchanged) when cancelled.
  bool Execute();
  std::string FileName;
};

/// Asks the user for a file to write; an existing file is replaced without asking.
class TSaveDialog : public TComponent {
 public:
  using TComponent::TComponent;
  /// Runs the dialog modally, proposing FileName; true and FileName set when confirmed,
  /// false (FileName unchanged) when cancelled.
  bool Execute();
  std::string FileName;
};

}  // namespace telwire
