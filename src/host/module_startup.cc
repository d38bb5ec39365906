/*
 * Registers the program's modules before the main window exists, and supplies two small text
 * helpers for error boxes. RunModuleStartup makes its calls in a fixed order and stores the
 * reported error-info size in an atomic that StoredErrorInfoSize reads from any thread.
 */
#include "host/module_startup.h"

#include <dlfcn.h>

#include <atomic>

#include "base/ascii.h"
#include "base/error.h"
#include "mishap32.h"
#include "wirecore.h"

namespace cardsrv::host {
namespace {

// Zero until RunModuleStartup has run; atomic so a reader on another thread sees the stored value.
std::atomic<int> error_info_size{0};

// The support library's persistence routines. Nothing in this program streams objects
// through the network-kernel library, so they do nothing.
void ReadObjectFromTransport() {}
void WriteComponentToTransport() {}
void SetByteStringLength() {}
void SetValueListLength() {}
void ResizeMemoryBlock() {}

}  // namespace

void RunModuleStartup() {
  IgnoreError(18);
  error_info_size.store(GetErrorInfoSize());
  for (const int code : {110, 141, 154}) {
    ExceptError(code);
  }
  // The handle of the main program itself; it is only passed on.
  void* module = ::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) {
    throw Exception("Can not register type information functions");
  }
  SetReadWritePersistentProcs(module, ReadObjectFromTransport, WriteComponentToTransport,
                              SetByteStringLength, SetValueListLength, ResizeMemoryBlock);
  for (const int code : {330, 331, 334, 335, 336, 339}) {
    ExceptError(code);
  }
  for (const int code : {3811, 3812}) {
    ExceptError(code);
  }
}

int StoredErrorInfoSize() {
  return error_info_size.load();
}

std::string ProgramTitle(std::string_view program_path) {
  // Example: "/opt/x/CardSrv.exe" becomes "CardSrv", then "Cardsrv"; the first character keeps its
  // case.
  if (const auto slash = program_path.find_last_of('/'); slash != std::string_view::npos) {
    program_path.remove_prefix(slash + 1);
  }
  if (const auto dot = program_path.find('.'); dot != std::string_view::npos) {
    program_path = program_path.substr(0, dot);
  }
  std::string title(program_path);
  for (std::size_t i = 1; i < title.size(); ++i) {
    title[i] = ascii::ToLower(title[i]);
  }
  return title;
}

std::string WithFullStop(std::string_view message) {
  std::string text(message);
  // The cast makes bytes of 0x80 and above count as after "."; "Failed" gains a stop, while
  // "Done!" and "Done." stay as they are.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') {
    text.push_back('.');
  }
  return text;
}

}  // namespace cardsrv::host
