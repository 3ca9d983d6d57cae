// What the benchmarks of the whole road share: the real service (`velqor service`)
// linked to the fake WhatsApp network program (`velqor-fakewa serve`), both children
// of the benchmark; numbers created and linked by phones of their own, texts sent
// through the signed API and followed to their row's `sent`.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "internal/client/client.h"
#include "internal/platform/registry.h"
#include "testing/e2e/e2e_util.h"

namespace velqor::bench::road {

using json = nlohmann::json;
using namespace std::chrono_literals;

template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

inline double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1))))];
}

// One request to the fake network's control endpoint (its fakewa.json's "control").
inline std::pair<int, json> Control(const json& desc, const std::string& method, const std::string& path,
                                    const std::string& body = "") {
  return e2e::FakeNetworkCall(desc["control"].get<std::string>(), method, path, body);
}

// The fake network with its WhatsApp settings under registry key (below root/reg),
// its state in root/fakewa; extra: more of its options ("-no-receipts", ...).
inline std::unique_ptr<e2e::Process> StartNetwork(const std::filesystem::path& root, const std::string& key,
                                                  const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {
      VELQOR_FAKEWA,           "serve",     "-state", (root / "fakewa").string(), "-registry-root",
      (root / "reg").string(), "-registry", key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<e2e::Process>(root, argv, "fakewa.txt");
}

// The service on data folder `data` with the network's settings under key; console:
// the file (below root) its output goes to.
inline std::unique_ptr<e2e::Process> StartService(const std::filesystem::path& root, const std::filesystem::path& data,
                                                  const std::string& key, const std::string& console = "console.txt") {
  return std::make_unique<e2e::Process>(root,
                                        std::vector<std::string>{VELQOR_PROGRAM, "service", "-data", data.string(),
                                                                 "-registry", key, "-port", "0", "-no-drop"},
                                        console);
}

// The signed API of the service that published its port under key, once it answers
// its health; null when it did not within the limit.
inline std::shared_ptr<client::Client> ConnectAPI(const std::filesystem::path& root, const std::string& key,
                                                  std::chrono::seconds limit = 60s) {
  std::shared_ptr<client::Client> api;
  platform::Registry reg(root / "reg");
  Eventually(
      [&] {
        auto c = client::Client::Connect(key, reg);
        if (c && (*c)->Do("GET", "/api/health")) api = *c;
        return api != nullptr;
      },
      limit);
  return api;
}

// The most permissive safety settings: no pacing, no quiet hours, the per-minute cap
// at its highest (60).
inline json PermissiveSafety() {
  return {{"quiet_on", false},     {"delay_min_s", 0},        {"delay_max_s", 0},      {"per_minute", 60},
          {"long_pause_min_s", 0}, {"long_pause_max_s", 0},   {"same_recipient_s", 0}, {"daily_cap", 100000},
          {"warmup_days", 0},      {"breaker_failures", 1000}};
}

// Whether every number of ids is connected, as /api/profiles says.
inline bool AllConnected(const client::Client& api, const std::vector<std::string>& ids) {
  auto r = api.Do("GET", "/api/profiles");
  if (!r) return false;
  size_t up = 0;
  for (const auto& p : r->second.value("profiles", json::array())) {
    if (p.value("state", "") == "connected" && std::find(ids.begin(), ids.end(), p.value("id", "")) != ids.end()) up++;
  }
  return up == ids.size();
}

// The numbers, each created and linked by the phone of its own; "" when all are
// connected, else why not.
inline std::string LinkNumbers(const client::Client& api, const json& desc, const e2e::Process& svc,
                               const std::vector<std::string>& phones, std::vector<std::string>& ids) {
  for (const auto& phone : phones) {
    json label = {{"label", "number " + phone}};
    auto created = api.Do("POST", "/api/profiles", &label);
    if (!created || created->first != 201) return "create a number";
    std::string id = created->second["profile"]["id"];
    if (auto r = api.Do("POST", "/api/profiles/" + id + "/whatsapp/pair"); !r || r->first != 200) {
      return "start pairing: " + (r ? r->second.dump() : r.error().What());
    }
    std::string qr;
    Eventually([&] {
      auto r = api.Do("GET", "/api/profiles/" + id + "/whatsapp/qr");
      if (r) qr = r->second.value("qr", "");
      return !qr.empty();
    });
    auto scan = Control(desc, "POST", "/scan?phone=" + phone, qr);
    if (scan.first != 200) return "scan: " + scan.second.dump();
    if (!Eventually([&] { return AllConnected(api, {id}); })) return "the number did not connect:\n" + svc.Console();
    ids.push_back(id);
  }
  return "";
}

// One text to the network's recipient from `sender` (a phone of a linked number); the
// queue id of its row in row, or why it was refused.
inline std::string Send(const client::Client& api, const json& desc, const std::string& sender, const std::string& text,
                        const std::string& key, std::string& row) {
  json body = {
      {"recipients", {desc["recipient"]}}, {"message", text},       {"idempotency_key", key}, {"sender", sender},
      {"company_guid", "guid-1"},          {"voucher_type", "sale"}};
  auto r = api.Do("POST", "/api/send-message", &body);
  if (!r || r->first / 100 != 2 || r->second.value("items", json::array()).empty()) {
    return "send: " + (r ? r->second.dump() : r.error().What());
  }
  row = r->second["items"][0].value("queue_id", "");
  return "";
}

// Whether a row of this status has gone out (a receipt may have come already).
inline bool IsSent(const std::string& status) { return status == "sent" || status == "delivered" || status == "read"; }

// Asks for the row every `every` until it has gone out; its last view in item, and
// whether it went out within the limit.
inline bool WaitSent(const client::Client& api, const std::string& row, json& item,
                     std::chrono::milliseconds every = 2ms, std::chrono::seconds limit = 60s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    auto got = api.Do("GET", "/api/queue/item/" + row);
    if (got && got->first == 200) item = got->second["item"];
    if (IsSent(item.value("status", ""))) return true;
    std::this_thread::sleep_for(every);
  }
  return false;
}

// The time the row waited in the service, from its created_at to its sent_at, in ms;
// negative when one of them is missing.
inline double StoredMs(const json& item) {
  base::Time created, done;
  if (!base::ParseRFC3339(item.value("created_at", ""), created) ||
      !base::ParseRFC3339(item.value("sent_at", ""), done))
    return -1;
  return std::chrono::duration<double, std::milli>(done - created).count();
}

}  // namespace velqor::bench::road
