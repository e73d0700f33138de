// An outside program built against the installed package.
#include <telwire/HttpSock.h>
#include <telwire/telwire.h>

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
    // Linked and runnable: resolve a literal without touching the network.
    return telwire::ParseDottedQuad("127.0.0.1") != 0 ? 0 : 1;
  }
  std::string header, body;
  telwire::FetchPage(argc > 1 ? argv[1] : "127.0.0.1", "/", header, body);
  std::cout << header << "\n\n" << body << "\n";
}
