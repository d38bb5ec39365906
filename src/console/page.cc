/*
 * Returns the console page as a string literal, so the view stays valid for the whole run; it
 * links to /journal and /metrics.
 */
#include "console/page.h"

namespace cardsrv::console {

std::string_view ConsolePageHtml() {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<title>cardsrv console</title></head><body><h1>cardsrv console</h1>"
         "<p>The journal is at <a href=\"/journal\">/journal</a>, the metrics at "
         "<a href=\"/metrics\">/metrics</a>.</p></body></html>\n";
}

}  // namespace cardsrv::console
