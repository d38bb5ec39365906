// cardctl: the command-line client of the card server.
#include <curl/curl.h>

#include <iostream>
#include <string>
#include <vector>

#include "cardctl/cardctl.h"

int main(int argc, char** argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "cardctl: cannot initialise libcurl\n";
    return cardsrv::cardctl::kExitConnection;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  int code = cardsrv::cardctl::kExitFailed;
  {
    const auto transport = cardsrv::cardctl::MakeCurlTransport();
    code = cardsrv::cardctl::RunCardctl(args, *transport, std::cin, std::cout, std::cerr);
  }
  curl_global_cleanup();
  // A result that never reached standard output (a full disk, a closed pipe) is no success.
  if (!std::cout.flush() && code == cardsrv::cardctl::kExitOk) {
    std::cerr << "cardctl: cannot write standard output\n";
    return cardsrv::cardctl::kExitFailed;
  }
  return code;
}
