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

// Per thread of the process now alive (/proc/<pid>/task/*/schedstat), by thread id:
// the time it ran and the time it waited for a CPU while ready to run, in nanoseconds.
struct Sched {
  long long run_ns = 0, wait_ns = 0;
};
inline std::map<long, Sched> ThreadSched(pid_t pid) {
  std::map<long, Sched> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    Sched s;
    if (in >> s.run_ns >> s.wait_ns) out[std::stol(task.path().filename().string())] = s;
  }
  return out;
}

// What each thread alive at the second reading did since the first (all of it for a
// thread started between them), and their sum. A thread that ended between the two
// readings is left out: subtracting what it had done before would make the sum less
// than what the others did, even below zero.
struct SchedDelta {
  Sched sum;
  std::map<long, Sched> threads;
};
inline SchedDelta SchedSince(const std::map<long, Sched>& before, const std::map<long, Sched>& after) {
  SchedDelta d;
  for (const auto& [tid, now] : after) {
    auto was = before.find(tid);
    Sched t = now;
    if (was != before.end()) {
      t.run_ns -= was->second.run_ns;
      t.wait_ns -= was->second.wait_ns;
    }
    d.sum.run_ns += t.run_ns;
    d.sum.wait_ns += t.wait_ns;
    d.threads[tid] = t;
  }
  return d;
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

}  // namespace velqor::bench
