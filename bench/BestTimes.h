#pragma once
// The best time of each measured thing in one benchmark run, and the ratios printed after it.

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace telwire::bench {

/// Best seconds by name, over every iteration of the run.
class BestTimes {
 public:
  void Record(const std::string& name, double seconds) {
    const auto found = best_.find(name);
    if (found == best_.end() || seconds < found->second) best_[name] = seconds;
  }
  /// Prints "a : b  ta s / tb s = ratio", when both were measured.
  void PrintRatio(const std::string& a, const std::string& b) const {
    const auto ta = best_.find(a), tb = best_.find(b);
    if (ta == best_.end() || tb == best_.end()) return;
    std::printf("%-44s %8.3f s / %8.3f s = %6.2f\n", (a + " : " + b).c_str(), ta->second,
                tb->second, ta->second / tb->second);
  }
  /// Prints the heading after a blank line, then the ratio of each pair measured.
  void PrintRatios(const std::string& heading,
                   std::initializer_list<std::pair<std::string, std::string>> pairs) const {
    std::printf("\n%s\n", heading.c_str());
    for (const auto& [a, b] : pairs) PrintRatio(a, b);
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace telwire::bench
