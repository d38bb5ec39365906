// What one request may cost: the whole call (parse with the server's limits, read, operation,
// response) on inputs of up to 1 MiB, with every allocation through operator new counted. The
// heap held at any moment of a call may grow by at most 16 times the input plus 32 MiB; the
// first byte chooses the operation, the rest is the request body.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fuzz_support.h"
#include "rpc/endpoint_internal.h"

namespace {

constexpr std::size_t kMaxInput = std::size_t{1} << 20;

// Bytes held through operator new, and the most held since the last Reset.
std::atomic<long long> held{0};
std::atomic<long long> peak{0};

void Count(long long bytes) {
  const long long now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  long long top = peak.load(std::memory_order_relaxed);
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
}

// Every form of the global operators goes through these two, so a sanitizer's own versions
// never free what these allocated.
void* CountedAllocation(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    Count(static_cast<long long>(malloc_usable_size(p)));
  }
  return p;
}

void CountedFree(void* p) noexcept {
  if (p != nullptr) {
    Count(-static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
  }
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = CountedAllocation(size)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
void operator delete(void* p) noexcept {
  CountedFree(p);
}
void operator delete[](void* p) noexcept {
  CountedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  CountedFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  CountedFree(p);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cardsrv;
  if (size == 0 || size > kMaxInput) {
    return 0;
  }
  const std::string_view input = fuzz::AsText(data, size);
  const std::string_view operation = rpc::OperationNames[input[0] & 1];
  const std::string body(input.substr(1));

  const fuzz::InScratchDirectory in_scratch;
  const long long before = held.load();
  peak.store(before);
  try {
    const std::string response = rpc::RunRpcCall(body, operation);
  } catch (const Exception&) {
    // the failure a 500 reply would carry
  }
  const long long growth = peak.load() - before;
  const long long bound = 16 * static_cast<long long>(size) + (32LL << 20);
  fuzz::Check(growth <= bound, "a request costs more memory than its bound",
              std::to_string(growth) + " bytes for an input of " + std::to_string(size));
  return 0;
}
