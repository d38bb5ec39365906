#include "base/activity_log.h"

#include <atomic>

namespace cardsrv {
namespace {

std::atomic<IActivityLog*> installed_sink{nullptr};

}  // namespace

void AddLogLine(std::string_view line) {
  if (IActivityLog* sink = installed_sink.load(std::memory_order_acquire)) {
    sink->Append(line);
  }
}

IActivityLog* SetActivityLog(IActivityLog* sink) {
  return installed_sink.exchange(sink, std::memory_order_acq_rel);
}

void MemoryActivityLog::Append(std::string_view line) {
  const std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryActivityLog::Lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace cardsrv
