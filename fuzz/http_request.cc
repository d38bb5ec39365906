// The HTTP engine's request path (read, dispatch, reply) on arbitrary bytes, with a handler that
// echoes the body, or the path when there is none, and fails on a query starting with "!".
// The first input byte picks the transport and the settings, the rest is what the client sends:
//   bits 0-1  how the bytes arrive: all at once, one by one, in threes, in pieces of 64
//   bit 2     keep-alive on (several requests per connection)
//   bit 3     query and form parameters not decoded
//   bit 4     at most 4 header lines (5 accepted)
//   bit 5     request bodies limited to 16 bytes
//   bit 6     through a connected socket pair instead of the in-memory stream
//   bit 7     no handler
// The engine may fail only with its own exceptions, and what it writes back must be a sequence
// of whole replies: interim "100 Continue" lines and heads whose Content-Length is the number
// of body bytes that follow; without keep-alive at most one final reply. In memory, the final
// replies must not depend on how the bytes arrive: pieces give the same replies as the whole
// input at once (Date lines aside), except where the engine asks what has arrived by design:
// an "Expect" header is only answered (interim 100 or 417) while no body byte is buffered, so
// inputs that name it are left out of that comparison. Over the socket pair it does not hold
// at all: a body that arrives more than a millisecond after a head without a length is not
// taken for one.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_support.h"
#include "http/http.h"
#include "http/socket_internal.h"
#include "http/stream.h"

namespace {

using namespace cardsrv::http;
using cardsrv::fuzz::Check;

constexpr std::string_view kPeerAddress = "192.0.2.1";

void Echo(THttpRequestInfo& request, THttpResponseInfo& reply) {
  if (request.QueryText.starts_with('!')) {
    throw std::runtime_error(request.QueryText);
  }
  reply.ApplyContentType(request.ContentType);
  if (request.BodyStream) {
    reply.ReplyStream = std::move(request.BodyStream);
  } else {
    reply.ContentText = request.DocumentPath;
  }
}

// The client side of the socket pair: sends `input`, then ends its sending side, and collects
// everything the server writes until the server closes. Sending and receiving are interleaved
// so that neither side can block the other with a full buffer.
void RunClient(int fd, std::string_view input, std::string& output) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    cardsrv::fuzz::Fail("cannot make the client socket non-blocking");
  }
  std::size_t sent = 0;
  bool sending = true;
  char buffer[16384];
  for (;;) {
    if (sending && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      cardsrv::fuzz::Fail("poll failed on the client socket");
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server stopped reading and closed
      }
    }
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return;
      }
    }
  }
}

std::string ServeOverSocketPair(std::string_view input, const THttpServerSettings& settings,
                                const THttpCommandEvent& handler) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    cardsrv::fuzz::Fail("socketpair failed");
  }
  detail::TSocket server(fds[0]);
  detail::TSocket client(fds[1]);
  std::string output;
  std::thread peer(RunClient, client.fd(), input, std::ref(output));
  {
    detail::TSocketStream stream(server.fd());
    TConnectionIO io(stream);
    try {
      ServeConnection(io, settings, handler, kPeerAddress);
    } catch (const EHttpError&) {
    }
  }
  detail::Disconnect(server);
  peer.join();
  return output;
}

std::string ServeInMemory(std::string_view input, std::size_t piece,
                          const THttpServerSettings& settings, const THttpCommandEvent& handler) {
  TMemoryStream stream{std::string(input), piece};
  TConnectionIO io(stream);
  try {
    ServeConnection(io, settings, handler, kPeerAddress);
  } catch (const EHttpError&) {
  }
  return stream.Output();
}

// The value of the Content-Length line of a head, or -1 when it has none.
long long ContentLengthOf(std::string_view head) {
  constexpr std::string_view kName = "\r\nContent-Length: ";
  const std::size_t at = head.find(kName);
  if (at == std::string_view::npos) {
    return -1;
  }
  long long value = 0;
  std::size_t i = at + kName.size();
  for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && value < (1LL << 40); ++i) {
    value = value * 10 + (head[i] - '0');
  }
  Check(i == head.size() || head.substr(i, 2) == "\r\n", "a Content-Length that is no number");
  return value;
}

// True when "Expect:" occurs anywhere, in any case.
bool NamesExpect(std::string_view input) {
  constexpr std::string_view kName = "expect:";
  for (std::size_t i = 0; i + kName.size() <= input.size(); ++i) {
    std::size_t k = 0;
    while (k < kName.size() && (input[i + k] | 0x20) == kName[k]) {
      ++k;
    }
    if (k == kName.size()) {
      return true;
    }
  }
  return false;
}

// Checks the framing of everything written back and returns the final replies, each without
// its Date line.
std::string CheckReplies(std::string_view output, bool keep_alive) {
  std::string replies;
  int final_replies = 0;
  while (!output.empty()) {
    const std::size_t head_end = output.find("\r\n\r\n");
    Check(head_end != std::string_view::npos, "a reply head without its blank line",
          std::string(output.substr(0, 200)));
    std::string_view head = output.substr(0, head_end);
    output.remove_prefix(head_end + 4);
    if (head.ends_with(" 100 Continue") && head.find("\r\n") == std::string_view::npos) {
      continue;
    }
    Check(head.starts_with("HTTP/1.1 "), "a reply that does not start with its status line",
          std::string(head));
    const long long length = ContentLengthOf(head);
    Check(length >= 0, "a reply without Content-Length", std::string(head));
    Check(static_cast<unsigned long long>(length) <= output.size(),
          "fewer body bytes than Content-Length announced", std::string(head));
    if (const std::size_t date = head.find("\r\nDate: "); date != std::string_view::npos) {
      replies.append(head.substr(0, date));
      head.remove_prefix(date + 2);
      const std::size_t next = head.find("\r\n");
      head.remove_prefix(next == std::string_view::npos ? head.size() : next);
    }
    replies.append(head).append("\r\n\r\n").append(output.substr(0, length));
    output.remove_prefix(static_cast<std::size_t>(length));
    ++final_replies;
  }
  Check(keep_alive || final_replies <= 1, "more than one reply without keep-alive");
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cardsrv::fuzz::InputReader reader(cardsrv::fuzz::AsText(data, size));
  const std::uint8_t mode = reader.Byte();
  const std::string_view input = reader.Rest();

  constexpr std::size_t kPieces[] = {SIZE_MAX, 1, 3, 64};
  THttpServerSettings settings;
  settings.KeepAlive = (mode & 4) != 0;
  settings.ParseParams = (mode & 8) == 0;
  if ((mode & 16) != 0) {
    settings.MaximumHeaderLineCount = 4;
  }
  if ((mode & 32) != 0) {
    settings.MaxRequestBodySize = 16;
  }
  const THttpCommandEvent handler = (mode & 128) != 0 ? THttpCommandEvent() : Echo;

  if ((mode & 64) != 0) {
    CheckReplies(ServeOverSocketPair(input, settings, handler), settings.KeepAlive);
    return 0;
  }
  const std::size_t piece = kPieces[mode & 3];
  const std::string replies =
      CheckReplies(ServeInMemory(input, piece, settings, handler), settings.KeepAlive);
  if (piece != SIZE_MAX && !NamesExpect(input)) {
    const std::string at_once =
        CheckReplies(ServeInMemory(input, SIZE_MAX, settings, handler), settings.KeepAlive);
    Check(replies == at_once, "the replies depend on how the request bytes arrive",
          "in pieces of " + std::to_string(piece) + ":\n" + replies + "\n  at once:\n" + at_once);
  }
  return 0;
}
