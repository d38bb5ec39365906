// The engine's exceptions, the header list, the in-memory transport and the buffered
// connection reader and writer.
#include "http/stream.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/number_text.h"
#include "http/http_internal.h"

namespace cardsrv::http {

namespace {

std::string SocketErrorMessage(int code) {
  const char* text = strerrordesc_np(code);
  std::string message = "Socket Error # " + std::to_string(code);
  if (text != nullptr) {
    message += "\r\n";
    message += text;
    message += '.';
  }
  return message;
}

}  // namespace

ESocketError::ESocketError(int error_code)
    : EHttpError(SocketErrorMessage(error_code)), error_code_(error_code) {}

EConnClosedGracefully::EConnClosedGracefully() : EHttpError("Connection Closed Gracefully.") {}

// ---------------------------------------------------------------------------------------------
// THeaderList

namespace {

// The name of a header line (text before its first ":"); nullopt when it has no colon.
std::optional<std::string_view> LineName(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  return line.substr(0, colon);
}

bool IsContinuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Value of the line at `index` joined with its continuation lines.
std::string ValueAt(const std::vector<std::string>& lines, std::size_t index) {
  const std::string_view line = lines[index];
  std::string value(ascii::TrimControlAndSpace(line.substr(line.find(':') + 1)));
  for (std::size_t i = index + 1; i < lines.size() && IsContinuation(lines[i]); ++i) {
    value += ' ';
    value += ascii::TrimControlAndSpace(lines[i]);
  }
  return std::string(ascii::TrimControlAndSpace(value));
}

bool NameMatches(std::string_view line, std::string_view name) {
  if (IsContinuation(line)) {
    return false;
  }
  const std::optional<std::string_view> n = LineName(line);
  return n && ascii::EqualsIgnoringCase(*n, name);
}

}  // namespace

bool THeaderList::Contains(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [name](const std::string& l) { return NameMatches(l, name); });
}

std::string THeaderList::Values(std::string_view name) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (NameMatches(lines_[i], name)) {
      return ValueAt(lines_, i);
    }
  }
  return {};
}

std::vector<std::string> THeaderList::AllValues(std::string_view name) const {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (NameMatches(lines_[i], name)) {
      values.push_back(ValueAt(lines_, i));
    }
  }
  return values;
}

void THeaderList::SetValue(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  for (std::string& l : lines_) {
    if (NameMatches(l, name)) {
      l = std::move(line);
      return;
    }
  }
  lines_.push_back(std::move(line));
}

// ---------------------------------------------------------------------------------------------
// TMemoryStream

std::size_t TMemoryStream::Receive(std::span<char> buf) {
  const std::size_t n = std::min({buf.size(), max_piece_, input_.size() - read_pos_});
  std::memcpy(buf.data(), input_.data() + read_pos_, n);
  read_pos_ += n;
  return n;
}

void TMemoryStream::Send(std::string_view first, std::string_view second) {
  output_.append(first).append(second);
}

bool TMemoryStream::WaitReadable(std::chrono::milliseconds) {
  return true;
}

// ---------------------------------------------------------------------------------------------
// TConnectionIO

// Not zero-filled: only received bytes are ever read, and an idle connection then keeps just
// the pages its first receive touched.
TConnectionIO::TConnectionIO() : buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

void TConnectionIO::Attach(TByteStream& stream) {
  stream_ = &stream;
  begin_ = end_ = 0;
  eof_ = false;
  limited_ = false;
  collecting_ = false;
  collected_.clear();
}

void TConnectionIO::LimitReads(std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds idle) {
  limited_ = true;
  deadline_ = deadline;
  idle_ = idle;
}

std::size_t TConnectionIO::ReceiveSome(std::span<char> buf) {
  if (!limited_) {
    return stream_->Receive(buf);
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  const std::chrono::milliseconds wait =
      std::clamp(std::min(left, idle_), std::chrono::milliseconds(0),
                 std::chrono::milliseconds(std::numeric_limits<int>::max()));
  const std::optional<std::size_t> n = stream_->ReceiveWithin(buf, wait);
  if (!n) {
    throw ESocketError(ETIMEDOUT);
  }
  return *n;
}

void TConnectionIO::Fill() {
  if (eof_) {
    throw EConnClosedGracefully();
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (kBufferSize - end_ < kReceiveSize) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Callers fill only while fewer than a line's worth of bytes are pending.
  assert(kBufferSize - end_ >= kReceiveSize);
  const std::size_t n = ReceiveSome(std::span<char>(buf_.get() + end_, kReceiveSize));
  if (n == 0) {
    eof_ = true;
    throw EConnClosedGracefully();
  }
  end_ += n;
}

void TConnectionIO::ReadLineLf(std::string& line) {
  std::size_t scanned = 0;
  for (;;) {
    const char* start = buf_.get() + begin_;
    const std::size_t avail = end_ - begin_;
    const void* lf = std::memchr(start + scanned, '\n', avail - scanned);
    if (lf != nullptr) {
      const std::size_t lf_pos = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
      if (lf_pos > kMaxLineLength) {
        throw EHttpError("Max line length exceeded.");
      }
      std::size_t len = lf_pos;
      if (len > 0 && start[len - 1] == '\r') {
        --len;
      }
      line.resize(len);
      // Lines are 7-bit text: every byte above 127 becomes "?".
      for (std::size_t i = 0; i < len; ++i) {
        const char c = start[i];
        line[i] = static_cast<unsigned char>(c) > 127 ? '?' : c;
      }
      begin_ += lf_pos + 1;
      return;
    }
    // Once more than the limit has arrived without an LF, that line can only fail: fail now
    // rather than buffer a peer's endless line.
    if (avail > kMaxLineLength) {
      throw EHttpError("Max line length exceeded.");
    }
    scanned = avail;
    Fill();
  }
}

void TConnectionIO::ReadBytes(std::size_t n, std::string& out) {
  const std::size_t from_buffer = std::min(n, Buffered());
  out.append(buf_.get() + begin_, from_buffer);
  begin_ += from_buffer;
  n -= from_buffer;
  if (n == 0) {
    return;
  }
  if (eof_) {
    throw EConnClosedGracefully();
  }
  // Straight into the body, which grows by at most one receive at a time: a declared length
  // reserves nothing before its bytes have arrived.
  while (n > 0) {
    const std::size_t piece = std::min(n, kReceiveSize);
    const std::size_t old_size = out.size();
    out.resize(old_size + piece);
    const std::size_t got = ReceiveSome(std::span<char>(out.data() + old_size, piece));
    out.resize(old_size + got);
    if (got == 0) {
      eof_ = true;
      throw EConnClosedGracefully();
    }
    n -= got;
  }
}

bool TConnectionIO::WaitForData(std::chrono::milliseconds timeout) {
  if (Buffered() > 0) {
    return true;
  }
  if (eof_ || !stream_->WaitReadable(timeout)) {
    return false;
  }
  begin_ = end_ = 0;
  const std::size_t n = stream_->Receive(std::span<char>(buf_.get(), kReceiveSize));
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ = n;
  return true;
}

void TConnectionIO::Write(std::string_view data) {
  if (collecting_) {
    collected_.append(data);
    return;
  }
  stream_->Send(data, {});
}

void TConnectionIO::WriteThrough(std::string_view data) {
  if (!collecting_) {
    if (!data.empty()) {
      stream_->Send(data, {});
    }
    return;
  }
  collecting_ = false;
  if (collected_.empty() && data.empty()) {
    return;
  }
  // Cleared even when the send fails: the collected bytes are then lost with the connection.
  try {
    stream_->Send(collected_, data);
  } catch (...) {
    collected_.clear();
    throw;
  }
  collected_.clear();
}

void TConnectionIO::DiscardCollected() {
  collecting_ = false;
  collected_.clear();
}

}  // namespace cardsrv::http
