#pragma once
// The unique ids (UIDL, RFC 1939 7) of the messages a mailbox on disk already holds, kept in
// a file beside it, one id a line, so that the next fetch takes only new messages. The file
// is written beside its place and renamed into it, so that it is always whole.

#include <set>
#include <string>
#include <vector>

namespace telwire::cli {

class FetchedIds {
 public:
  /// The ids of the file at path; none when there is no file yet. Throws a local-file Failure
  /// when it cannot be read.
  explicit FetchedIds(std::string path);

  bool Has(const std::string& id) const { return ids_.count(id) != 0; }
  void Add(const std::string& id) { ids_.insert(id); }
  /// Forgets the ids the server no longer lists: those messages are gone from it.
  void KeepOnly(const std::vector<std::string>& listed);
  /// Writes the file. Throws a local-file Failure.
  void Save() const;

 private:
  std::string path_;
  std::set<std::string> ids_;
};

}  // namespace telwire::cli
