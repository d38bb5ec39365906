// http_fixed PORT BODY: serves BODY as the reply to every HEAD, GET and POST on PORT (IPv4 and
// IPv6; 0 picks a free port) until SIGINT or SIGTERM. Prints "listening on port N" once ready.
#include <signal.h>

#include <cstdio>
#include <string>

#include "http/http.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT BODY\n", argv[0]);
    return 2;
  }
  const std::string port_text = argv[1];
  unsigned long port = 0;
  for (char c : port_text) {
    port = (c >= '0' && c <= '9' && port <= 65535) ? port * 10 + static_cast<unsigned>(c - '0')
                                                   : 65536;
  }
  if (port_text.empty() || port > 65535) {
    std::fprintf(stderr, "%s: bad port '%s'\n", argv[0], argv[1]);
    return 2;
  }
  const std::string body = argv[2];

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  cardsrv::http::THttpServer server;
  server.SetDefaultPort(static_cast<std::uint16_t>(port));
  server.SetOnCommandGet(
      [&body](cardsrv::http::THttpRequestInfo&, cardsrv::http::THttpResponseInfo& reply) {
        reply.ReplyStream = body;
      });
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  std::printf("listening on port %u\n", static_cast<unsigned>(server.BoundPort()));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.SetActive(false);
  return 0;
}
