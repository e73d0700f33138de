// Prints the version of the Telwire it was built with, then fetches the lab's page.
#include <telwire/HttpSock.h>
#include <telwire/Version.h>

#include <iostream>
#include <string>

int ParentRuntimeAnswer();

static_assert(TELWIRE_VERSION_MAJOR >= 0 && TELWIRE_VERSION_MINOR >= 0 &&
              TELWIRE_VERSION_PATCH >= 0);

int main() {
  std::cout << "telwire " << TELWIRE_VERSION << " (" << TELWIRE_VERSION_MAJOR << "."
            << TELWIRE_VERSION_MINOR << "." << TELWIRE_VERSION_PATCH << "), parent "
            << ParentRuntimeAnswer() << "\n";
  std::string header, body;
  telwire::FetchPage("127.0.0.1", "/", header, body);
  if (header.empty()) {
    std::cerr << "no page from 127.0.0.1\n";
    return 1;
  }
  std::cout << "[body]\n" << body << "\n";
}
