/*
 * Stands in for the WhatsApp network in memory: sends are recorded, not delivered. Transports
 * handed out by For share one mutex-guarded state with the Fake that made them, so settings
 * changed later reach transports already in use. Text and document sends both pass through record,
 * which asks the hook first, then settles the id, and last stores the send and optionally appends
 * it to a file.
 */
#include "internal/wa/fake.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pathtext.h"

namespace velqor::wa {

namespace {

class fakeTransport : public Transport {
 public:
  fakeTransport(std::shared_ptr<Fake::State> s, std::string profile_id)
      : s_(std::move(s)), profile_id_(std::move(profile_id)) {}

  std::string NewMessageID() override {
    base::MutexLock g(s_->mu);
    return FakeMessageID(++s_->ids);
  }

  base::Result<bool> IsOnWhatsApp(const base::Context& ctx, const std::string& number) override {
    if (auto e = ctx.Err()) return base::Fail(e);
    base::MutexLock g(s_->mu);
    // Numbers count as registered unless listed; sending doesn't consult this list.
    return s_->NotOnWA.count(number) == 0;
  }

  base::Result<std::string> SendDocument(const base::Context& ctx, const std::string& number,
                                         const std::string& file_path, const std::string& caption,
                                         const std::string& message_id) override {
    // The path is only recorded and the document is never opened, so it need not exist; the
    // caption takes the place of the text.
    return record(ctx, number, caption, file_path, message_id);
  }

  base::Result<std::string> SendText(const base::Context& ctx, const std::string& number, const std::string& text,
                                     const std::string& message_id) override {
    return record(ctx, number, text, "", message_id);
  }

 private:
  base::Result<std::string> record(const base::Context& ctx, const std::string& number, const std::string& text,
                                   const std::string& file, std::string id) {
    if (auto e = ctx.Err()) return base::Fail(e);
    Fake::Hook hook;
    {
      // The hook is copied under the lock but called after its release, so it may call back into
      // the Fake, whose methods take the same lock.
      base::MutexLock g(s_->mu);
      hook = s_->SendHook;
    }
    if (hook) {
      // A refused send leaves no trace: it is neither counted nor stored, and uses up no generated
      // id.
      if (base::Error e = hook(profile_id_, number)) return base::Fail(e);
    }
    // A caller that chose no id gets one, as a real network would give.
    if (id.empty()) id = NewMessageID();
    {
      base::MutexLock g(s_->mu);
      ++s_->counter;
      s_->sent[profile_id_].push_back(Sent{number, text, file, id});
      if (!s_->RecordFile.empty()) {
        nlohmann::ordered_json j = {
            {"profile", profile_id_}, {"number", number}, {"text", text}, {"file", file}, {"id", id}};
        // Appending while the lock is held keeps lines of concurrent sends whole and in the order
        // of the sent list.
        std::ofstream out(base::U8Path(s_->RecordFile), std::ios::app | std::ios::binary);
        out << base::MarshalJSON(j) + "\n";
        // Flushing before the check makes a failed write show in the stream's state here.
        out.flush();
        if (!out) return base::Fail("fake transport: cannot record the send in " + s_->RecordFile);
      }
    }
    return id;
  }

  std::shared_ptr<Fake::State> s_;
  std::string profile_id_;
};

}  // namespace

// The letter cycles every 26 ids while the full number keeps them distinct: 1 gives FAKEB1, 27
// gives FAKEB27.
std::string FakeMessageID(int n) {
  std::string id = "FAKE";
  id += static_cast<char>('A' + n % 26);
  id += std::to_string(n);
  return id;
}

Fake::Fake() : s_(std::make_shared<State>()) {}

std::shared_ptr<Fake> NewFake() { return std::make_shared<Fake>(); }

base::Result<std::shared_ptr<Transport>> Fake::For(const std::string& profile_id) {
  base::MutexLock g(s_->mu);
  // The link is checked only here, so a transport obtained earlier keeps sending after
  // SetUnlinked.
  if (s_->unlinked.count(profile_id)) return base::Fail(ErrNotLinked);
  return std::shared_ptr<Transport>(std::make_shared<fakeTransport>(s_, profile_id));
}

void Fake::SetRecordFile(std::string path) {
  base::MutexLock g(s_->mu);
  s_->RecordFile = std::move(path);
}

void Fake::SetSendHook(Hook hook) {
  base::MutexLock g(s_->mu);
  s_->SendHook = std::move(hook);
}

void Fake::SetUnlinked(const std::string& profile_id, bool unlinked) {
  base::MutexLock g(s_->mu);
  if (unlinked)
    s_->unlinked.insert(profile_id);
  else
    s_->unlinked.erase(profile_id);
}

void Fake::SetNotOnWA(const std::string& number, bool not_on_whatsapp) {
  base::MutexLock g(s_->mu);
  if (not_on_whatsapp)
    s_->NotOnWA.insert(number);
  else
    s_->NotOnWA.erase(number);
}

std::vector<Sent> Fake::SentBy(const std::string& profile_id) const {
  base::MutexLock g(s_->mu);
  auto it = s_->sent.find(profile_id);
  // Returns a copy, which later sends don't change; a profile without sends gives an empty list.
  return it == s_->sent.end() ? std::vector<Sent>{} : it->second;
}

int Fake::Counter() const {
  base::MutexLock g(s_->mu);
  return s_->counter;
}

}  // namespace velqor::wa
