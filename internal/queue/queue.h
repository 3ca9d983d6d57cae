// The queue worker: one task per WhatsApp number takes that number's rows in turn,
// paced by the safety service, and sends them through the number's transport.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "internal/safety/safety.h"
#include "internal/store/store.h"
#include "internal/wa/wa.h"

namespace velqor::queue {

class Service {
 public:
  Service(std::shared_ptr<store::DB> db, std::shared_ptr<wa::Provider> provider, base::Logger log);
  ~Service();

  std::shared_ptr<store::DB> Store;
  std::shared_ptr<wa::Provider> Provider;
  base::Logger Log;
  std::function<base::Time()> Now = [] { return base::Now(); };
  std::vector<base::Duration> Backoff;
  int MaxAttempts = 5;
  base::Duration Poll = std::chrono::milliseconds(500);
  std::shared_ptr<safety::Service> Safety;

  // Returns interrupted rows to the queue, then keeps one worker per number until the
  // context ends; joins every worker before returning.
  base::Error Run(const base::Context& ctx);
  // Handles at most one row of the number; true asks to look again at once.
  base::Result<bool> ProcessOne(const base::Context& ctx, const std::string& profile_id);

 private:
  void worker(const base::Context& ctx, const std::string& profile_id);
  void send(const base::Context& ctx, const store::Item& item);
  void classify(const base::Context& ctx, const store::Item& item, const base::Error& err);
  void countFailure(const base::Context& ctx, const store::Item& item, const base::Error& err);
  void remember(const base::Context& ctx, const std::string& number);

  std::mutex mu_;
  std::set<std::string> running_;
  std::vector<std::jthread> workers_;
};

std::unique_ptr<Service> New(std::shared_ptr<store::DB> db, std::shared_ptr<wa::Provider> provider, base::Logger log);

// The file name after the last backslash or slash.
std::string baseName(const std::string& path);

}  // namespace velqor::queue
