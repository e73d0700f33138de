#include "http/ContentDecoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <utility>

#include "http/HttpText.h"

namespace telwire {

// Each stage undoes one coding and hands what it decodes on: to the stage of the coding applied
// before it, or, for the first coding applied, to the decoder's sink.
class ContentDecoder::Stage {
 public:
  Stage(ContentDecoder& owner, std::string coding) : owner_(owner), coding_(std::move(coding)) {}
  virtual ~Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  void Then(Stage* next) { next_ = next; }
  /// Takes encoded bytes; false when decoding stopped.
  virtual bool Take(std::string_view encoded) = 0;
  /// True when the encoded bytes taken so far end where their coding ends: nothing at all (an
  /// empty body), or whole streams.
  virtual bool Ended() const = 0;
  const std::string& coding() const { return coding_; }

 protected:
  // Pieces of decoded output: small enough to stay in the cache, large enough that the sink is
  // not called for every few bytes.
  static constexpr std::size_t kPiece = 64 * 1024;

  bool Emit(const unsigned char* bytes, std::size_t count) {
    if (count == 0) return true;
    const std::string_view decoded(reinterpret_cast<const char*>(bytes), count);
    return next_ ? next_->Take(decoded) : owner_.Deliver(decoded);
  }
  bool Break(std::string why) { return owner_.Break(coding_, std::move(why)); }

  unsigned char out_[kPiece];

 private:
  ContentDecoder& owner_;
  std::string coding_;
  Stage* next_ = nullptr;
};

namespace {

const char* const kAfterTheEnd = "bytes follow the end of its stream";

// gzip (RFC 1952, several members in a row as the format allows), deflate in its zlib wrapping
// (RFC 1950), or raw deflate (RFC 1951), which some servers send for "deflate": browsers take
// both, telling them apart by the zlib header's check bits.
class InflateStage : public ContentDecoder::Stage {
 public:
  InflateStage(ContentDecoder& owner, std::string coding, bool gzip)
      : Stage(owner, std::move(coding)), gzip_(gzip) {}
  ~InflateStage() override {
    if (started_) inflateEnd(&stream_);
  }

  bool Take(std::string_view encoded) override {
    if (encoded.empty()) return true;
    taken_ = true;
    if (!started_ && !Start(encoded)) return false;
    if (encoded.empty()) return true;  // all of it went into the deflate header
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    stream_.avail_in = static_cast<uInt>(encoded.size());
    return Inflate();
  }

  bool Ended() const override { return !taken_ || ended_; }

 private:
  // gzip starts at once; deflate once its first two bytes tell the wrapping, which are then
  // inflated before the rest.
  bool Start(std::string_view& encoded) {
    int windowBits = 16 + MAX_WBITS;
    if (!gzip_) {
      const std::size_t used = std::min(encoded.size(), 2 - head_.size());
      head_.append(encoded.substr(0, used));
      encoded.remove_prefix(used);
      if (head_.size() < 2) return true;
      const auto first = static_cast<unsigned char>(head_[0]);
      const auto second = static_cast<unsigned char>(head_[1]);
      const bool zlib = (first & 0x0f) == Z_DEFLATED && (first * 256 + second) % 31 == 0;
      windowBits = zlib ? MAX_WBITS : -MAX_WBITS;
    }
    stream_ = {};
    if (inflateInit2(&stream_, windowBits) != Z_OK) return Break("its decoder could not start");
    started_ = true;
    if (gzip_) return true;
    stream_.next_in = reinterpret_cast<Bytef*>(head_.data());
    stream_.avail_in = static_cast<uInt>(head_.size());
    return Inflate();
  }

  bool Inflate() {
    for (;;) {
      if (ended_ && stream_.avail_in > 0) {
        // RFC 1952 2.2: a gzip file is a series of members.
        if (!gzip_) return Break(kAfterTheEnd);
        inflateReset(&stream_);
        ended_ = false;
      }
      stream_.next_out = out_;
      stream_.avail_out = kPiece;
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (!Emit(out_, kPiece - stream_.avail_out)) return false;
      if (result == Z_STREAM_END) {
        ended_ = true;
        if (stream_.avail_in == 0) return true;
        continue;
      }
      if (result == Z_BUF_ERROR) return true;  // everything taken, nothing more to give
      if (result != Z_OK)
        return Break(stream_.msg != nullptr ? stream_.msg : "its data are broken");
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return true;
    }
  }

  bool gzip_;
  bool started_ = false;
  bool taken_ = false;
  bool ended_ = false;
  std::string head_;  // deflate's first two bytes until both came
  z_stream stream_{};
};

// Brotli (RFC 7932): one stream, nothing after it.
class BrotliStage : public ContentDecoder::Stage {
 public:
  BrotliStage(ContentDecoder& owner, std::string coding)
      : Stage(owner, std::move(coding)),
        state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliStage() override { BrotliDecoderDestroyInstance(state_); }

  bool Take(std::string_view encoded) override {
    if (encoded.empty()) return true;
    taken_ = true;
    if (state_ == nullptr) return Break("its decoder could not start");
    if (ended_) return Break(kAfterTheEnd);
    std::size_t available = encoded.size();
    const auto* next = reinterpret_cast<const std::uint8_t*>(encoded.data());
    for (;;) {
      std::size_t room = kPiece;
      std::uint8_t* out = out_;
      const BrotliDecoderResult result =
          BrotliDecoderDecompressStream(state_, &available, &next, &room, &out, nullptr);
      if (result == BROTLI_DECODER_RESULT_ERROR)
        return Break(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
      if (!Emit(out_, kPiece - room)) return false;
      if (result == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        return available == 0 || Break(kAfterTheEnd);
      }
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }

  bool Ended() const override { return !taken_ || ended_; }

 private:
  BrotliDecoderState* state_;
  bool taken_ = false;
  bool ended_ = false;
};

// Zstandard (RFC 8878): one frame or several in a row, each window at most the library's
// default limit (128 MiB), so that a hostile frame cannot ask for more memory.
class ZstdStage : public ContentDecoder::Stage {
 public:
  ZstdStage(ContentDecoder& owner, std::string coding)
      : Stage(owner, std::move(coding)), stream_(ZSTD_createDStream()) {}
  ~ZstdStage() override { ZSTD_freeDStream(stream_); }

  bool Take(std::string_view encoded) override {
    if (encoded.empty()) return true;
    taken_ = true;
    if (stream_ == nullptr) return Break("its decoder could not start");
    ZSTD_inBuffer in{encoded.data(), encoded.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_, kPiece, 0};
      const std::size_t result = ZSTD_decompressStream(stream_, &out, &in);
      if (ZSTD_isError(result)) return Break(ZSTD_getErrorName(result));
      if (!Emit(out_, out.pos)) return false;
      frameEnded_ = result == 0;
      // Done with this input once all of it is in and the output did not fill.
      if (in.pos == in.size && out.pos < out.size) return true;
    }
  }

  bool Ended() const override { return !taken_ || frameEnded_; }

 private:
  ZSTD_DStream* stream_;
  bool taken_ = false;
  bool frameEnded_ = false;
};

std::unique_ptr<ContentDecoder::Stage> StageFor(ContentDecoder& owner, const std::string& coding) {
  if (EqualNoCase(coding, "gzip") || EqualNoCase(coding, "x-gzip"))
    return std::make_unique<InflateStage>(owner, coding, true);
  if (EqualNoCase(coding, "deflate")) return std::make_unique<InflateStage>(owner, coding, false);
  if (EqualNoCase(coding, "br")) return std::make_unique<BrotliStage>(owner, coding);
  if (EqualNoCase(coding, "zstd")) return std::make_unique<ZstdStage>(owner, coding);
  return nullptr;
}

}  // namespace

std::vector<std::string> ContentCodings(const std::vector<std::string>& fieldLines) {
  std::vector<std::string> codings;
  for (const std::string& line : fieldLines) {
    std::string_view name, value;
    if (!FieldParts(line, name, value) || !EqualNoCase(name, "Content-Encoding")) continue;
    // RFC 9110 5.3: several fields of one name are one list.
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view coding = WithoutSpaces(value.substr(0, comma));
      if (!coding.empty() && !EqualNoCase(coding, "identity")) codings.emplace_back(coding);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return codings;
}

bool CanDecode(std::string_view coding) {
  for (const std::string_view known : {"gzip", "x-gzip", "deflate", "br", "zstd"})
    if (EqualNoCase(coding, known)) return true;
  return false;
}

std::string CodingList(const std::vector<std::string>& codings) {
  std::string list;
  for (const std::string& coding : codings) list += (list.empty() ? "" : ", ") + coding;
  return list;
}

ContentDecoder::ContentDecoder(const std::vector<std::string>& codings, std::uint64_t limit,
                               ByteSink sink)
    : limit_(limit), sink_(std::move(sink)) {
  // The coding applied last is undone first.
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    std::unique_ptr<Stage> stage = StageFor(*this, *coding);
    if (!stage) {
      Break(*coding, "it is not a coding this decoder knows");
      continue;
    }
    if (!stages_.empty()) stages_.back()->Then(stage.get());
    stages_.push_back(std::move(stage));
  }
}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::Take(std::string_view encoded) {
  if (fault_ != Fault::None) return false;
  if (stages_.empty()) return Deliver(encoded);
  return stages_.front()->Take(encoded) && fault_ == Fault::None;
}

bool ContentDecoder::End() {
  if (fault_ != Fault::None) return false;
  for (const auto& stage : stages_)
    if (!stage->Ended()) return Break(stage->coding(), "the body ends before its stream does");
  return true;
}

bool ContentDecoder::Deliver(std::string_view decoded) {
  if (limit_ != 0 && decoded.size() > limit_ - decoded_) {
    fault_ = Fault::TooMuch;
    return false;
  }
  decoded_ += decoded.size();
  if (sink_ && !sink_(decoded)) {
    fault_ = Fault::SinkStopped;
    return false;
  }
  return true;
}

bool ContentDecoder::Break(std::string_view coding, std::string why) {
  if (fault_ == Fault::None) {
    fault_ = Fault::Broken;
    why_ = "The body's " + std::string(coding) + " coding is broken: " + std::move(why);
  }
  return false;
}

Outcome ContentDecoder::FaultOutcome() const {
  switch (fault_) {
    case Fault::None: return Succeeded();
    case Fault::SinkStopped:
      return Failed(OutcomeKind::LocalFile, "The body's sink stopped the transfer");
    case Fault::Broken: return Failed(OutcomeKind::BadEncoding, why_);
    case Fault::TooMuch:
      return Failed(OutcomeKind::TooMuch, "The body decodes to more than the limit of " +
                                              std::to_string(limit_) +
                                              " bytes (a decompression bomb?)");
  }
  return Succeeded();
}

}  // namespace telwire
