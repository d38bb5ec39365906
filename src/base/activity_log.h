// The activity log: the operator's list of plain lines (no time stamps, no levels). The host
// plugs its window in as the sink; tests plug in a MemoryActivityLog. Lines go to whichever
// sink is installed at the moment of the call; with none installed they are dropped.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cardsrv {

// Where activity-log lines end up. Append is called from the window's thread and from
// connection threads, several at once; it returns once the line is in the log.
class IActivityLog {
 public:
  virtual ~IActivityLog() = default;
  virtual void Append(std::string_view line) = 0;
};

// Appends one line, exactly as given, to the installed sink. Reports no failure.
void AddLogLine(std::string_view line);

// Installs `sink` (may be null) and returns the previous one. The caller keeps `sink` alive
// until it is replaced and no AddLogLine call can still be running on it.
IActivityLog* SetActivityLog(IActivityLog* sink);

// Installs a sink for the lifetime of the object and puts the previous one back after.
class ScopedActivityLog {
 public:
  explicit ScopedActivityLog(IActivityLog& sink) : previous_(SetActivityLog(&sink)) {}
  ~ScopedActivityLog() { SetActivityLog(previous_); }
  ScopedActivityLog(const ScopedActivityLog&) = delete;
  ScopedActivityLog& operator=(const ScopedActivityLog&) = delete;
  ScopedActivityLog(ScopedActivityLog&&) = delete;
  ScopedActivityLog& operator=(ScopedActivityLog&&) = delete;

 private:
  IActivityLog* previous_;
};

// A sink that keeps the lines in memory, in the order their appends were carried out.
class MemoryActivityLog : public IActivityLog {
 public:
  void Append(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace cardsrv
