// What a benchmark reads of a process it started from /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace velqor::bench {

// Field n of /proc/<pid>/stat (as proc(5) numbers them, from 3 on: those after the
// name); -1 when it cannot be read.
inline long long StatField(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  for (int i = 3; i <= n && rest >> field; ++i) {
    if (i == n) return std::stoll(field);
  }
  return -1;
}

// CPU time the process used so far, in clock ticks (utime + stime, fields 14 and 15).
inline long long CPUTicks(pid_t pid) { return StatField(pid, 14) + StatField(pid, 15); }

// The minor page faults of the process so far (field 10): each a page of memory the
// system had to give it, however busy the machine.
inline long long MinorFaults(pid_t pid) { return StatField(pid, 10); }

// Summed over the process's threads now alive (/proc/<pid>/task/*/schedstat): the time
// they ran and the time they waited for a CPU while ready to run, in nanoseconds.
struct Sched {
  long long run_ns = 0, wait_ns = 0;
};
inline Sched SchedStat(pid_t pid) {
  Sched out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long run = 0, wait = 0;
    if (in >> run >> wait) {
      out.run_ns += run;
      out.wait_ns += wait;
    }
  }
  return out;
}

// The process's resident memory now (VmRSS of /proc/<pid>/status), in KiB; -1 when
// it cannot be read.
inline long RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The time each of the process's threads now alive ran so far, in nanoseconds, by
// thread id: the difference of two readings says which threads did the work between.
inline std::map<long, long long> ThreadRunNs(pid_t pid) {
  std::map<long, long long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long run = 0;
    if (in >> run) out[std::stol(task.path().filename().string())] = run;
  }
  return out;
}

}  // namespace velqor::bench
