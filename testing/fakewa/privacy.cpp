/*
 * Answers a client's privacy queries from an in-memory settings map and records the tokens it
 * issues. The constructor hooks both handlers into the server, and tests read or change the same
 * state through the other methods, all under one mutex. The handlers capture this object, so it
 * must outlive their use.
 */
#include "testing/fakewa/privacy.h"

#include <condition_variable>

namespace velqor::testing::fakewa {

PrivacyServer::PrivacyServer(WAServer& server, std::map<std::string, std::string> settings)
    : settings_(std::move(settings)) {
  server.OnIQ("privacy", "get", [this](Session&, const Node& iq) -> std::optional<Node> {
    base::MutexLock g(mu_);
    gets_++;
    std::vector<Node> categories;
    categories.reserve(settings_.size());
    for (const auto& [name, value] : settings_) {
      categories.push_back(Node{"category", {{"name", name}, {"value", value}}, {}});
    }
    return ResultFor(iq, {Node{"privacy", {}, std::move(categories)}});
  });
  server.OnIQ("privacy", "set", [this](Session&, const Node& iq) -> std::optional<Node> {
    auto [tokens, found] = iq.GetOptionalChildByTag("tokens");
    if (!found) return ErrorFor(iq, 400, "bad-request");
    base::MutexLock g(mu_);
    for (const auto& t : tokens.GetChildren()) {
      auto ag = t.AttrGetter();
      auto jid = t.Attrs.find("jid");
      // The leading "0" lets a missing t parse as 0 instead of throwing, and does not change a
      // decimal value: "1700" is read as "01700", which is 1700.
      issued_.push_back({jid != t.Attrs.end() ? jid->second.Text() : "", std::stoll("0" + ag.OptionalString("t")),
                         ag.OptionalString("type")});
    }
    cv_.notify_all();
    return ResultFor(iq);
  });
}

void PrivacyServer::Set(const std::string& category, const std::string& value) {
  base::MutexLock g(mu_);
  settings_[category] = value;
}

size_t PrivacyServer::Gets() const {
  base::MutexLock g(mu_);
  return gets_;
}

std::vector<PrivacyServer::IssuedToken> PrivacyServer::Issued() const {
  base::MutexLock g(mu_);
  return issued_;
}

bool PrivacyServer::WaitIssued(size_t n, std::chrono::nanoseconds limit) const {
  base::MutexLock lk(mu_);
  // The wait releases the mutex, so the set handler can add tokens meanwhile.
  return cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) { return issued_.size() >= n; });
}

}  // namespace velqor::testing::fakewa
