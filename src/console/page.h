// The console's page: one HTML document with its style and script inline, built into the
// program from page/index.html (cmake/embed_file.cmake writes the source that defines it).
#pragma once

#include <string_view>

namespace cardsrv::console {

std::string_view ConsolePageHtml();

}  // namespace cardsrv::console
