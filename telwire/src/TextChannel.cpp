// The line-oriented text channel over a socket: two streams, each with its own 128-byte
// buffer, lines framed by LF or CR LF, and 0x1A as the end of input.

#include <algorithm>
#include <climits>
#include <cstring>

#include "SocketLayer.h"
#include "telwire/Conversion.h"
#include "telwire/InOutResult.h"
#include "telwire/Trace.h"

namespace telwire {
namespace {

constexpr char kEndMark = 0x1A;
constexpr char kLF = 0x0A;
constexpr char kCR = 0x0D;
constexpr std::int64_t kNoLimit = INT64_MAX;

// I/O codes of the text channel.
constexpr int kNotOpen = 103;
constexpr int kNotOpenForInput = 104;
constexpr int kNotOpenForOutput = 105;

// The record of the socket a stream may act on: its own while the socket it was attached to
// is still open, else nullptr (as for -1, whose platform calls fail).
SocketRecord* LiveRecord(const SocketTextStream& stream) {
  return OpenRecordOfLife(stream.handle, stream.generation);
}

SocketHandle LiveHandle(const SocketTextStream& stream) {
  return LiveRecord(stream) != nullptr ? stream.handle : -1;
}

// True when the byte at the index ends the input: the end mark, unless the stream takes it as
// a plain byte, and then only the mark it stored itself.
bool IsEndAt(const SocketTextStream& input, int index) {
  return input.buffer[index] == kEndMark && (!input.markIsData || input.markStored);
}

// Empties the buffer, counting what was taken of it.
void DiscardBuffer(SocketTextStream& input) {
  if (!input.markStored) input.taken += input.position;
  input.position = 0;
  input.end = 0;
  input.markStored = false;
}

// Refills and, when nothing came, stores the end mark as the next unread byte.
// True when bytes came.
bool RefillOrMark(SocketTextStream& input) {
  RefillInput(input);
  if (input.end > 0) return true;
  input.buffer[input.position] = kEndMark;
  ++input.end;
  input.markStored = true;
  return false;
}

// Takes the next byte; -1 stands for end of input (the mark then stays unread).
int TakeByte(SocketTextStream& input) {
  if (input.mode != StreamMode::Input) {
    SetInOutResult(kNotOpenForInput);
    return -1;
  }
  if (input.position >= input.end && !RefillOrMark(input)) return -1;
  if (IsEndAt(input, input.position)) return -1;
  return static_cast<unsigned char>(input.buffer[input.position++]);
}

bool IsSpecial(char byte, bool markIsData) {
  return byte == kLF || byte == kCR || (byte == kEndMark && !markIsData);
}

// True when a byte of the word is below 0x1B, where LF, CR and the end mark all lie: the
// borrow of the subtraction reaches the high bit of such a byte alone (for a bound up to 0x80).
bool HoldsByteBelowMark(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighBits = 0x8080808080808080;
  return ((word - kOnes * (kEndMark + 1)) & ~word & kHighBits) != 0;
}

// The first byte that ends or shapes a line (LF, CR, and the end mark unless it is a plain
// byte), or stop, in one pass: eight bytes at a time while none of them is a control byte that
// could be one, then byte by byte through the word that holds one.
const char* FindSpecial(const char* start, const char* stop, bool markIsData) {
  const char* at = start;
  while (at < stop) {
    if (stop - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      if (!HoldsByteBelowMark(word)) {
        at += 8;
        continue;
      }
    }
    for (const char* end = std::min(at + 8, stop); at < end; ++at)
      if (IsSpecial(*at, markIsData)) return at;
  }
  return stop;
}

// Collects the line's text from the buffered bytes; true when the line's text is complete.
bool ScanBufferedText(SocketTextStream& input, std::string& line) {
  const char* const buffer = input.buffer.data();
  if (input.markStored && input.position < input.end) {
    ++input.position;  // the stored mark among the buffered bytes is consumed
    return true;
  }
  while (input.position < input.end) {
    const char* start = buffer + input.position;
    const char* stop = buffer + input.end;
    const char* special = FindSpecial(start, stop, input.markIsData);
    line.append(start, special);
    input.position = static_cast<int>(special - buffer);
    if (special == stop) return false;
    if (*special == kLF) return true;
    if (*special == kEndMark) {
      ++input.position;  // a mark among the buffered bytes is consumed
      return true;
    }
    // CR: a line end when LF follows at once; otherwise dropped. When it is the last
    // buffered byte it is dropped too, and the next block decides how the line goes on.
    if (input.position + 1 < input.end && buffer[input.position + 1] == kLF) return true;
    ++input.position;
  }
  return false;
}

// Makes the input stand at end of input for good, as after the peer's close.
void CutOff(SocketTextStream& input) {
  DiscardBuffer(input);
  input.inputLimit = 0;
}

// True while the stream has taken no more than the limit (a count of BytesTaken); past it the
// input is cut off.
bool WithinLimit(SocketTextStream& input, std::int64_t limit) {
  if (BytesTaken(input) <= limit) return true;
  CutOff(input);
  return false;
}

// False when the line's text took the stream past the limit (dropped CRs count too, so a
// flood of them is stopped as well); the input is then cut off.
bool ReceiveLineText(SocketTextStream& input, std::string& line, std::int64_t limit) {
  if (input.mode != StreamMode::Input) {
    SetInOutResult(kNotOpenForInput);
    return true;
  }
  for (;;) {
    const bool complete = ScanBufferedText(input, line);
    if (!WithinLimit(input, limit)) return false;
    if (complete) return true;
    // A mark at the start of a newly received block is not consumed: the input has ended.
    if (!RefillOrMark(input) || IsEndAt(input, input.position)) return true;
  }
}

// Consumes everything up to and including the next LF; a lone CR does not end it, and it
// stops in front of an end mark. False when the bytes skipped before the line end took the
// stream past the limit; the input is then cut off.
bool SkipLineEnd(SocketTextStream& input, std::int64_t limit) {
  // The usual end, LF or CR LF, wholly in the buffer: taken at once.
  if (input.mode == StreamMode::Input && !input.markStored) {
    const char* next = input.buffer.data() + input.position;
    const int buffered = input.end - input.position;
    const int ending = buffered >= 1 && next[0] == kLF                     ? 1
                       : buffered >= 2 && next[0] == kCR && next[1] == kLF ? 2
                                                                           : 0;
    input.position += ending;
    if (ending > 0) return true;
  }
  for (;;) {
    const int byte = TakeByte(input);
    if (byte < 0 || byte == kLF) return true;
    if (byte == kCR) {
      const int next = TakeByte(input);
      if (next < 0 || next == kLF) return true;
      --input.position;
    }
    if (!WithinLimit(input, limit)) return false;
  }
}

bool IsAttached(const SocketTextStream& stream) { return stream.mode != StreamMode::None; }

// FlushOutput, with MSG_MORE in flags when the buffer filled in the middle of a line.
void FlushBuffered(SocketTextStream& output, int flags) {
  if (output.position == 0) return;
  const RecordInUse use(output);
  SocketRecord* record = use.get();
  if (record == nullptr) return;
  const auto buffered = static_cast<std::size_t>(output.position);
  // A failed send leaves everything buffered, and the connection's output lost: a later flush
  // sends nothing, so no byte goes out twice and nothing follows a gap.
  if (SendAll(*record, output.handle, output.buffer.data(), buffered, flags) == buffered) {
    // What went may have been a password: no copy of it stays behind.
    explicit_bzero(output.buffer.data(), buffered);
    output.position = 0;
  }
}

}  // namespace

void AttachTextChannel(SocketHandle socket, SocketTextStream& input, SocketTextStream& output) {
  const std::uint32_t generation = SocketGeneration(socket);
  for (SocketTextStream* stream : {&input, &output}) {
    stream->handle = socket;
    stream->generation = generation;
    stream->mode = StreamMode::Closed;
    stream->inputLimit = -1;
    stream->taken = 0;
    stream->markStored = false;
    stream->markIsData = false;
  }
  input.position = 0;
  input.end = 0;
  input.mode = StreamMode::Input;
  output.position = 0;
  output.mode = StreamMode::Output;
  InOutCheck();
}

void RefillInput(SocketTextStream& input) {
  DiscardBuffer(input);
  if (input.inputLimit == 0) return;
  // The availability probe before the receive is folded into the receive itself: on a closed
  // or invalid handle both fail alike.
  const RecordInUse use(input);
  SocketRecord* record = use.get();
  if (record == nullptr) return;
  std::size_t wanted = SocketTextStream::kBufferSize;
  if (input.inputLimit > 0) wanted = std::min<std::int64_t>(wanted, input.inputLimit);
  const ssize_t n = ReceiveSome(*record, input.handle, input.buffer.data(), wanted, 0);
  if (n <= 0) {
    TraceInputEnded(input.handle, record->failure);
    return;
  }
  input.end = static_cast<int>(n);
  if (input.inputLimit > 0) input.inputLimit -= n;
}

void LimitInput(SocketTextStream& input, std::int64_t bytes) {
  Trace(TraceKind::InputLimited, input.handle, {}, bytes);
  const int buffered = input.end - input.position;
  if (bytes <= buffered) {
    input.end = input.position + static_cast<int>(std::max<std::int64_t>(bytes, 0));
    input.inputLimit = 0;
  } else {
    input.inputLimit = bytes - buffered;
  }
}

std::int64_t BytesTaken(const SocketTextStream& input) {
  return input.taken + (input.markStored ? 0 : input.position);
}

void TakeEndMarkAsData(SocketTextStream& input) { input.markIsData = true; }

void StartReplyDeadline(const SocketTextStream& input) {
  StartReplyDeadline(input, SocketTimeLimits().wait);
}

void StartReplyDeadline(const SocketTextStream& input, std::chrono::milliseconds limit) {
  SocketRecord* record = LiveRecord(input);
  if (record == nullptr) return;
  record->pace = Pace::Reply;
  record->replyDeadline = Now() + limit;
  record->replyArriving = false;
}

std::string ReceiveLine(SocketTextStream& input) {
  const std::int64_t start = BytesTaken(input);
  std::string line;
  ReceiveLineText(input, line, kNoLimit);
  SkipLineEnd(input, kNoLimit);
  if (BytesTaken(input) > start) Trace(TraceKind::Received, input.handle, line);
  InOutCheck();
  return line;
}

bool ReceiveBoundedLine(SocketTextStream& input, std::size_t maxLength, std::string& line) {
  line.clear();
  const std::int64_t start = BytesTaken(input);
  const std::int64_t limit =
      start + static_cast<std::int64_t>(std::min<std::size_t>(maxLength, kNoLimit / 2));
  const bool whole = ReceiveLineText(input, line, limit) && SkipLineEnd(input, limit);
  if (!whole) line.clear();
  if (whole && BytesTaken(input) > start) Trace(TraceKind::Received, input.handle, line);
  InOutCheck();
  return whole;
}

bool ReceiveCappedLine(SocketTextStream& input, std::int64_t start, std::size_t cap,
                       std::string& line, std::size_t maxLength) {
  const std::int64_t limit =
      start + static_cast<std::int64_t>(std::min<std::size_t>(cap, kNoLimit / 4));
  const auto room = static_cast<std::size_t>(std::max<std::int64_t>(limit - BytesTaken(input), 0));
  if (ReceiveBoundedLine(input, std::min(maxLength, room), line) && BytesTaken(input) <= limit)
    return true;
  LimitInput(input, 0);
  line.clear();
  return false;
}

bool InputExhausted(SocketTextStream& input) {
  bool exhausted;
  if (input.mode != StreamMode::Input) {
    SetInOutResult(kNotOpenForInput);
    exhausted = true;
  } else if (input.position < input.end) {
    exhausted = IsEndAt(input, input.position);
  } else {
    exhausted = TakeByte(input) < 0;
    if (!exhausted) --input.position;
  }
  InOutCheck();
  return exhausted;
}

void TransmitText(SocketTextStream& output, const std::string& text) {
  if (output.mode != StreamMode::Output) {
    SetInOutResult(kNotOpenForOutput);
    return;
  }
  const char* data = text.data();
  std::size_t left = text.size();
  for (;;) {
    const std::size_t free = SocketTextStream::kBufferSize - output.position;
    const std::size_t piece = std::min(left, free);
    std::memcpy(output.buffer.data() + output.position, data, piece);
    output.position += static_cast<int>(piece);
    data += piece;
    left -= piece;
    if (output.position < SocketTextStream::kBufferSize) return;
    FlushBuffered(output, MSG_MORE);  // in the middle of a line
    // A full buffer that cannot be sent stays as it is and the rest of the text is dropped:
    // the connection is broken for good, and retrying would never end.
    if (output.position == SocketTextStream::kBufferSize) return;
  }
}

void TransmitText(SocketTextStream& output, std::int64_t value) {
  TransmitText(output, IntToStr(value));
}

void TransmitLine(SocketTextStream& output, const std::string& text) {
  if (output.mode == StreamMode::Output) Trace(TraceKind::Sent, output.handle, text);
  TransmitText(output, text);
  TransmitText(output, std::string("\r\n"));
  if (output.mode == StreamMode::Output) {
    FlushOutput(output);
  } else if (!IsAttached(output)) {
    SetInOutResult(kNotOpen);
  }
  InOutCheck();
}

void FlushOutput(SocketTextStream& output) { FlushBuffered(output, 0); }

void CloseStream(SocketTextStream& stream) {
  if (!IsAttached(stream)) {
    SetInOutResult(kNotOpen);
  } else {
    if (stream.mode == StreamMode::Output) FlushOutput(stream);
    GracefulClose(LiveHandle(stream));
    stream.handle = -1;
    if (stream.mode == StreamMode::Output) {
      // What a failed send left may hold a password's line; it can never be sent now.
      explicit_bzero(stream.buffer.data(), stream.buffer.size());
    } else if (stream.mode == StreamMode::Input) {
      DiscardBuffer(stream);  // a closed stream is at end of input: nothing buffered is read
    }
  }
  InOutCheck();
}

}  // namespace telwire
