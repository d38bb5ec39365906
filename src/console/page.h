// The console's page: one HTML document with its style and script inline, built into the
// program.
#pragma once

#include <string_view>

namespace cardsrv::console {

std::string_view ConsolePageHtml();

}  // namespace cardsrv::console
