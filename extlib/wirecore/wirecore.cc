/*
 * Keeps what SetReadWritePersistentProcs hands over in one static Registration: the module handle
 * and five routines, each in its own atomic, plus a count of calls. Each slot is stored on its
 * own, so a reader running beside a call can see slots from two different calls.
 */
#include "wirecore.h"

#include <array>
#include <atomic>

namespace {

struct Registration {
  std::atomic<void*> module{nullptr};
  std::array<std::atomic<WirecoreRoutine>, 5> routines{};
  std::atomic<int> count{0};
};

Registration registration;

}  // namespace

extern "C" void SetReadWritePersistentProcs(void* module, WirecoreRoutine read_object,
                                            WirecoreRoutine write_object,
                                            WirecoreRoutine set_string_length,
                                            WirecoreRoutine set_list_length,
                                            WirecoreRoutine resize_block) {
  registration.module.store(module);
  const std::array<WirecoreRoutine, 5> given{read_object, write_object, set_string_length,
                                             set_list_length, resize_block};
  for (std::size_t i = 0; i < given.size(); ++i) {
    registration.routines[i].store(given[i]);
  }
  // The count goes up only after all six stores of this call.
  registration.count.fetch_add(1);
}

extern "C" int WirecoreRegistrationCount(void) {
  return registration.count.load();
}

extern "C" void* WirecoreRegisteredModule(void) {
  return registration.module.load();
}
