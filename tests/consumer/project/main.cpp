// Fetches a page over HTTP/1.0 and prints its header and body: fetch_page [HOST [PATH]].
#include <telwire/HttpSock.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
  const std::string path = argc > 2 ? argv[2] : "/";
  std::string header, body;  // an empty header: no extra request line
  telwire::FetchPage(host, path, header, body);
  if (header.empty()) {
    std::cerr << "no page from " << host << "\n";
    return 1;
  }
  std::cout << "[header]\n" << header << "\n[body]\n" << body << "\n";
}
