// Saves the body at a URL to a file, byte for byte, and says how it went: save_page URL FILE.
// The body goes to the file piece by piece as it arrives, never whole in memory.
#include <telwire/HttpTransfer.h>

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: save_page URL FILE\n";
    return 2;
  }
  std::FILE* file = std::fopen(argv[2], "wb");
  if (file == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  telwire::HttpRequest request;
  request.url = argv[1];  // any port: http://127.0.0.1:8080/file.bin
  request.followRedirects = true;
  telwire::HttpResponse response;
  // The sink gives false when the file cannot take the bytes: the transfer then stops as
  // LocalFile.
  const telwire::Outcome outcome =
      telwire::TransferPage(request, response, [file](std::string_view bytes) {
        return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
      });
  const bool closed = std::fclose(file) == 0;
  if (!outcome) {
    // One kind for each failure (HostNotFound, ConnectionRefused, RefusedByServer for a 4xx or
    // 5xx answer, BrokeOff for a body cut short...), and a sentence for people.
    std::cerr << telwire::OutcomeKindName(outcome.kind) << ": " << outcome.message << "\n";
    return 1;
  }
  if (!closed) {
    std::perror(argv[2]);
    return 1;
  }
  std::cout << response.statusLine << ", " << response.bodyBytes << " bytes to " << argv[2] << "\n";
}
