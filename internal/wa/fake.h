// An in-memory Provider that records sends instead of making them, for tests and
// for the service's fake-transport mode.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "internal/wa/wa.h"

namespace velqor::wa {

// One recorded send; File is empty for a text message, Text holds a document's caption,
// ID the message id it was sent under.
struct Sent {
  std::string Number;
  std::string Text;
  std::string File;
  std::string ID;
};

class Fake : public Provider {
 public:
  // Consulted before each send, outside the fake's lock (it may use the fake). An
  // error is returned unchanged and nothing is recorded.
  using Hook = std::function<base::Error(const std::string& profile_id, const std::string& number)>;

  Fake();

  // ErrNotLinked for an unlinked id; otherwise a transport recording into this fake.
  // Ids are not checked against app.db. Transports stay usable after the fake goes.
  base::Result<std::shared_ptr<Transport>> For(const std::string& profile_id) override;

  void SetSendHook(Hook hook);
  // Also appends every recorded send to this file, one JSON line each (profile,
  // number, text, file, id), flushed before the send returns, so a harness can count
  // what a service handed over across its restarts. Empty: memory only.
  void SetRecordFile(std::string path);
  // Harness controls.
  void SetUnlinked(const std::string& profile_id, bool unlinked);
  void SetNotOnWA(const std::string& number, bool not_on_whatsapp);
  // What has been recorded: one number's sends in order, and the count over all.
  std::vector<Sent> SentBy(const std::string& profile_id) const;
  int Counter() const;

  struct State {
    mutable base::Mutex mu;
    std::set<std::string> unlinked GUARDED_BY(mu);
    std::map<std::string, std::vector<Sent>> sent GUARDED_BY(mu);
    int counter GUARDED_BY(mu) = 0;  // sends recorded
    int ids GUARDED_BY(mu) = 0;      // message ids handed out
    std::set<std::string> NotOnWA GUARDED_BY(mu);
    Hook SendHook GUARDED_BY(mu);
    std::string RecordFile GUARDED_BY(mu);
  };

 private:
  std::shared_ptr<State> s_;
};

// A fake where every number is linked, every recipient is on WhatsApp and every send
// succeeds.
std::shared_ptr<Fake> NewFake();

// The n-th id the fake's transports hand out (over all numbers): "FAKE", the letter
// 'A' advanced by n modulo 26, then n (FAKEB1, FAKEC2, ..., FAKEZ25, FAKEA26). A send
// returns the id it was given, so ids follow the order they were asked for.
std::string FakeMessageID(int n);

}  // namespace velqor::wa
