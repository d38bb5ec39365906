// The byte side of the engine: a small transport interface, the buffered connection reader and
// writer built on it, and the request path (read, dispatch, reply) driven through them. Only
// the socket layer touches file descriptors; tests and fuzzers drive the same code from a
// string through TMemoryStream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http.h"

namespace cardsrv::http {

// A two-way byte transport.
class TByteStream {
 public:
  virtual ~TByteStream() = default;
  // Reads at most buf.size() (> 0) bytes, waiting without limit. Returns the number read; 0
  // means the peer has closed its sending side. Throws ESocketError on a transport failure.
  virtual std::size_t Receive(std::span<char> buf) = 0;
  // Sends all of `first` and then all of `second` (either may be empty), as one write where
  // the transport allows it. Throws ESocketError on failure.
  virtual void Send(std::string_view first, std::string_view second) = 0;
  // Waits at most `timeout` until a Receive would not block (data or end of stream).
  virtual bool WaitReadable(std::chrono::milliseconds timeout) = 0;
  // As Receive, but waits at most `timeout` for the first byte; nullopt when none came.
  virtual std::optional<std::size_t> ReceiveWithin(std::span<char> buf,
                                                   std::chrono::milliseconds timeout) {
    if (!WaitReadable(timeout)) {
      return std::nullopt;
    }
    return Receive(buf);
  }
};

// An in-memory transport: Receive hands out `input` in pieces of at most `max_piece` bytes
// (1 feeds a request byte by byte), then reports the end of the stream; everything sent is
// appended to Output().
class TMemoryStream final : public TByteStream {
 public:
  explicit TMemoryStream(std::string input, std::size_t max_piece = SIZE_MAX)
      : input_(std::move(input)), max_piece_(max_piece) {}
  std::size_t Receive(std::span<char> buf) override;
  void Send(std::string_view first, std::string_view second) override;
  bool WaitReadable(std::chrono::milliseconds timeout) override;

  const std::string& Output() const { return output_; }
  std::size_t Unread() const { return input_.size() - read_pos_; }

 private:
  std::string input_;
  std::size_t read_pos_ = 0;
  std::size_t max_piece_;
  std::string output_;
};

// The buffered reader and writer of one connection. Reads fill a fixed 64 KiB buffer with
// receives of at most 32768 bytes; lines end at LF (a CR before it is dropped) and are limited
// to 16384 bytes before the LF. Writes go straight to the transport, or, while collecting, into
// a write buffer that goes out with the next write-through or Flush as one write.
// Allocated once and reused for the connections a thread serves.
class TConnectionIO {
 public:
  static constexpr std::size_t kReceiveSize = 32768;
  static constexpr std::size_t kMaxLineLength = 16384;
  static constexpr std::size_t kSendPieceSize = 32768;

  TConnectionIO();
  explicit TConnectionIO(TByteStream& stream) : TConnectionIO() { Attach(stream); }
  ~TConnectionIO() = default;
  TConnectionIO(const TConnectionIO&) = delete;
  TConnectionIO& operator=(const TConnectionIO&) = delete;
  TConnectionIO(TConnectionIO&&) = delete;
  TConnectionIO& operator=(TConnectionIO&&) = delete;

  // Starts a new connection on `stream`: empties both buffers; reads wait without limit.
  void Attach(TByteStream& stream);
  void Detach() { stream_ = nullptr; }

  // Reads one line into `line` (replaced), without its CR LF or LF, bytes above 127 turned
  // into "?". Raises "Max line length exceeded." once more than 16384 bytes precede the LF
  // (checked as soon as that many have arrived without one), and EConnClosedGracefully when
  // the stream ends first.
  void ReadLineLf(std::string& line);
  // Appends exactly n bytes to `out`, growing it as the bytes arrive.
  void ReadBytes(std::size_t n, std::string& out);
  // Bounds the waits of the reads that follow (ReadLineLf, ReadBytes): each receive waits at
  // most `idle`, and none waits past `deadline`. A wait that runs out raises
  // ESocketError(ETIMEDOUT); bytes already buffered are read without waiting.
  void LimitReads(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds idle);
  // Bytes received but not yet consumed.
  std::size_t Buffered() const { return end_ - begin_; }
  // True when bytes are buffered, else waits at most `timeout` for some and reads them. The
  // end of the stream is remembered, not raised: the next read raises it.
  bool WaitForData(std::chrono::milliseconds timeout);

  // Sends (or, while collecting, appends) `data`.
  void Write(std::string_view data);
  void BeginCollect() { collecting_ = true; }
  bool Collecting() const { return collecting_; }
  // Sends the collected bytes followed by `data` in one write and stops collecting.
  void WriteThrough(std::string_view data);
  void Flush() { WriteThrough({}); }
  // Drops the collected bytes and stops collecting.
  void DiscardCollected();

 private:
  void Fill();
  // One receive into `buf`, within the read limits when they are set.
  std::size_t ReceiveSome(std::span<char> buf);

  static constexpr std::size_t kBufferSize = 65536;
  TByteStream* stream_ = nullptr;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool limited_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds idle_{0};
  bool collecting_ = false;
  std::string collected_;
};

// What the request reader decided.
enum class TReadResult {
  kDispatch,  // the request is complete; dispatch it
  kReplied,   // an error reply (400, 411, 413, 417) has been written; close the connection
};

// Reads one request from `io` into `request`, setting up `reply` (close flag, Server) and
// writing the interim 100 reply or an error reply where the request calls for one. Raises
// for requests that end the connection without a reply.
TReadResult ReadRequest(TConnectionIO& io, const THttpServerSettings& settings,
                        std::string_view peer_address, THttpRequestInfo& request,
                        THttpResponseInfo& reply);

// Calls the handler for HEAD, GET and POST (no handler: nothing), turns a handler error into
// the 500 reply, then writes what has not been written of the reply; for HEAD only the head,
// with the Content-Length of the body the handler produced.
void DispatchRequest(const THttpCommandEvent& handler, THttpRequestInfo& request,
                     THttpResponseInfo& reply);

// The request loop of one connection: read, dispatch, reply, until a reply closes the
// connection. Returns quietly when the peer resets or aborts the connection, or when a read
// limit of `settings` runs out; other errors (among them EConnClosedGracefully) are raised.
// The caller disconnects.
void ServeConnection(TConnectionIO& io, const THttpServerSettings& settings,
                     const THttpCommandEvent& handler, std::string_view peer_address);

}  // namespace cardsrv::http
