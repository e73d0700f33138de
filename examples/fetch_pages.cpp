// Fetches several pages one after the other and prints each one's outcome:
// fetch_pages URL...
// Each TransferPage makes a connection of its own; a session that keeps the connection to a
// server between requests is on its way (HttpSession), and this loop will move to it.
#include <telwire/HttpTransfer.h>

#include <cstdint>
#include <iostream>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fetch_pages URL...\n";
    return 2;
  }
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    telwire::HttpRequest request;
    request.url = argv[i];
    telwire::HttpResponse response;
    // Only counts the body's bytes here: a sink sees every piece as it arrives.
    std::uint64_t bytes = 0;
    const telwire::Outcome outcome =
        telwire::TransferPage(request, response, [&bytes](std::string_view piece) {
          bytes += piece.size();
          return true;
        });
    std::cout << argv[i] << ": ";
    if (outcome) {
      std::cout << response.statusLine << ", " << bytes << " bytes\n";
    } else {
      // A 404 is RefusedByServer, its status in replyCode (its body went to the sink too).
      std::cout << telwire::OutcomeKindName(outcome.kind) << " (" << outcome.replyCode
                << "): " << outcome.message << "\n";
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
