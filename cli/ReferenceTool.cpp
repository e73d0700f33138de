// telwire_reference: writes a part of the program's reference made from its tables, for the
// build (cli/CMakeLists.txt) and its tests.
//
//   telwire_reference manual PAGE.in OUT    the manual, its marked sections filled in
//   telwire_reference bash|zsh|fish OUT     a shell's completion script
//   telwire_reference statuses OUT          the exit statuses as a Markdown table
//   telwire_reference holds-statuses FILE   status 1 unless FILE holds that table as it is now
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Reference.h"

namespace {

bool Read(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  text = bytes.str();
  return static_cast<bool>(in);
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

int Usage() {
  std::cerr << "usage: telwire_reference manual PAGE.in OUT | bash|zsh|fish|statuses OUT |\n"
               "       holds-statuses FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string what = argv[1];
  std::string text;
  if (what == "holds-statuses") {
    if (!Read(argv[2], text)) return Usage();
    if (text.find(telwire::cli::StatusesTable()) != std::string::npos) return 0;
    std::cerr << argv[2] << " does not hold the statuses' table as the program has it:\n"
              << telwire::cli::StatusesTable();
    return 1;
  }
  if (what == "manual") {
    if (argc != 4 || !Read(argv[2], text)) return Usage();
    text = telwire::cli::ManualPage(text);
  } else if (argc != 3) {
    return Usage();
  } else if (what == "bash") {
    text = telwire::cli::BashCompletion();
  } else if (what == "zsh") {
    text = telwire::cli::ZshCompletion();
  } else if (what == "fish") {
    text = telwire::cli::FishCompletion();
  } else if (what == "statuses") {
    text = telwire::cli::StatusesTable();
  } else {
    return Usage();
  }
  if (Write(argv[argc - 1], text)) return 0;
  std::cerr << "telwire_reference: cannot write " << argv[argc - 1] << "\n";
  return 1;
}
