// Uploads a local file over FTPS and lists the folder it went to:
// ftps_upload HOST PORT USER FILE NAME [PASSWORD]
// The connection turns to TLS by AUTH TLS before the login (explicit FTPS), and every data
// connection is protected too. The server's certificate is checked against the system's trust
// store (SSL_CERT_FILE, if set), or TlsOptions::caFile.
#include <telwire/FileTransfer.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

int Fail(const telwire::Outcome& outcome) {
  std::cerr << telwire::OutcomeKindName(outcome.kind) << ": " << outcome.message << "\n";
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::cerr << "usage: ftps_upload HOST PORT USER FILE NAME [PASSWORD]\n";
    return 2;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(argv[4], "rb"), std::fclose);
  if (!file) {
    std::perror(argv[4]);
    return 1;
  }
  const telwire::ServerAddress server{argv[1], static_cast<telwire::Port>(std::stoi(argv[2])),
                                      telwire::Security::Upgrade};
  telwire::FileTransferSession session;
  if (telwire::Outcome opened =
          telwire::OpenFileTransfer(session, server, argv[3], argc > 6 ? argv[6] : "");
      !opened)
    return Fail(opened);
  // The source hands the file on in pieces; -1 (a read error) stops the upload as LocalFile.
  const telwire::ByteSource source = [&file](char* buffer, std::size_t capacity) {
    const std::size_t n = std::fread(buffer, 1, capacity, file.get());
    return std::ferror(file.get()) ? std::ptrdiff_t{-1} : static_cast<std::ptrdiff_t>(n);
  };
  if (telwire::Outcome stored = telwire::StoreFile(session, argv[5], source); !stored)
    return Fail(stored);
  std::cout << "stored " << argv[5] << "\n";
  // MLSD where the server offers it (one line of facts per entry), else LIST.
  telwire::ListingForm form;
  const telwire::Outcome listed = telwire::ListDirectory(
      session, "",
      [](std::string_view bytes) {
        std::cout << bytes;
        return true;
      },
      form);
  if (!listed) return Fail(listed);
  if (telwire::Outcome closed = telwire::CloseFileTransfer(session); !closed) return Fail(closed);
}
