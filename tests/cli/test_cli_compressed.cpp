// get --compressed: the codings asked for and the body written decoded, byte for byte, to
// standard output or a file; without it nothing changes on the wire; broken codings, unknown
// ones and --continue each told.
#include <zlib.h>

#include "Cli.h"

namespace telwire::test {
namespace {

// Packs the bytes in a single deflate call, which works because the output buffer is sized for the
// worst case beforehand.
std::string Gzipped(const std::string& bytes) {
  // The zeroed struct matters: null zalloc, zfree and opaque make zlib use its own allocator.
  // Adding 16 to MAX_WBITS selects the gzip wrapper instead of zlib's.
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound takes the wrapper and level into account, so it has to come after deflateInit2.
  // With that much room, Z_FINISH reaches Z_STREAM_END at once.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the unused tail of the worst-case buffer; zlib's count is read before deflateEnd.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(CliCompressed, WritesNginxsGzipAndBrotliDecodedAndAsksForNothingWithoutIt) {
  const std::string host = TestAddress();
  ScratchDirectory site, local;
  // Random bytes, with a compressible half so that the coding is worth nginx's while.
  const std::string page = RandomBytes(400'000, 9) + std::string(600'000, 'a');
  WriteFile(site.path() / "page.bin", page);
  RealServer nginx("nginx", host, 80, {"--root", site.path().string(), "--compress"});
  const std::string url = "http://" + host + "/page.bin";

  const ProgramResult decoded = Telwire({"get", "--compressed", url});
  ASSERT_EQ(decoded.status, 0) << Explained(decoded);
  // Compared inside EXPECT_TRUE so that a mismatch prints a size, not a million bytes.
  EXPECT_TRUE(decoded.out == page) << decoded.out.size() << " bytes came";

  const auto saved = local.path() / "page";
  for (const char* offer : {"Accept-Encoding: gzip", "Accept-Encoding: br"}) {
    SCOPED_TRACE(offer);
    const ProgramResult kept =
        Telwire({"get", "-s", "--compressed", "-H", offer, "-D", (local.path() / "head").string(),
                 "-o", saved.string(), url});
    // Stops here on failure, since both rounds write the same file and the second could otherwise
    // pass on the first one's bytes.
    ASSERT_EQ(kept.status, 0) << Explained(kept);
    EXPECT_TRUE(ReadFile(saved) == page);
    // "Accept-Encoding: " is 17 characters long, which leaves "gzip" or "br".
    const std::string coding = std::string(offer).substr(17);
    EXPECT_NE(ReadFile(local.path() / "head").find("\r\nContent-Encoding: " + coding + "\r\n"),
              std::string::npos)
        << "the header as it came";
  }

  const ProgramResult plain = Telwire({"get", "-i", url});
  ASSERT_EQ(plain.status, 0) << Explained(plain);
  EXPECT_EQ(plain.out.find("Content-Encoding"), std::string::npos) << "nothing was asked for";
  // -i puts the header before the body, so the page must follow the blank line directly.
  EXPECT_TRUE(plain.out.ends_with("\r\n\r\n" + page));
}

TEST(CliCompressed, TellsABrokenCodingAnUnknownOneAndRefusesToResume) {
  const std::string host = TestAddress();
  const std::string gzip = Gzipped(std::string(100'000, 'x'));
  // Content-Length counts the coded bytes of the body given, so even the shortened gzip is a
  // complete HTTP message and only the decoder can notice the loss.
  const auto answer = [](const std::string& coding, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + coding +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The "cut short" row drops the last 4 bytes, the length field of gzip's trailer: all the data
  // is there, yet the stream never reaches its end.
  const struct {
    const char* what;
    std::string response;
    int status;
    std::string out;
    std::string says;  // on standard error
  } cases[] = {
      {"whole", answer("gzip", gzip), 0, std::string(100'000, 'x'), ""},
      {"cut short",
       answer("gzip", gzip.substr(0, gzip.size() - 4)),
       12,
       {},
       "The body's gzip coding is broken: the body ends before its stream does"},
      {"not gzip", answer("gzip", "plain text"), 12, {}, "The body's gzip coding is broken"},
      {"unknown", answer("compress", "\x1f\x9d..."), 0, "\x1f\x9d...",
       "the body's coding compress is not undone here; it is written as it came"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer server(host, 80);
    server.ExpectLinesUntil("").Send(c.response).Close();
    server.Start();
    const ProgramResult r = Telwire({"get", "--compressed", "http://" + host + "/"});
    EXPECT_EQ(r.status, c.status) << Explained(r);
    // A failing row's output is left unchecked, as some decoded bytes may already have been
    // written.
    if (c.status == 0) {
      EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes came";
    }
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(server.Received().find("\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"),
              std::string::npos);
  }

  ScratchDirectory local;
  // The loop's peers are gone by now, so status 2 comes from the options alone, not from an
  // answer.
  const ProgramResult resumed = Telwire({"get", "--compressed", "--continue", "-o",
                                         (local.path() / "f").string(), "http://" + host + "/"});
  EXPECT_EQ(resumed.status, 2) << Explained(resumed);
  EXPECT_NE(resumed.err.find("not with --compressed"), std::string::npos) << resumed.err;
}

}  // namespace
}  // namespace telwire::test
