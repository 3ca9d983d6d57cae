// The fixture of the login-outcome and pairing tests: a fake server with its account
// registry, a session database, a client on a manual clock, and a recorder of events.
#pragma once

#include <gtest/gtest.h>

#include "corvimbel/client/client.h"
#include "corvimbel/client/connect.h"
#include "corvimbel/client/pair.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/qrchan.h"
#include "corvimbel/events/events.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/clienttest/client_testutil.h"
#include "testing/fakewa/accounts.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/wa.h"

namespace corvimbel {

// Reaches the client's private handlers and pending pairing state.
struct LoginTestPeer {
  static void HandleIQ(Client& c, const binary::Node& n) { c.pairing_->HandleIQ(base::Context::Background(), n); }
  static void HandleNotification(Client& c, const binary::Node& n) {
    c.handleNotification(base::Context::Background(), n);
  }
  static base::Status CodePair(Client& c, const binary::Node& n) {
    return c.pairing_->handleCodePairNotification(base::Context::Background(), n);
  }
  static void SetPhoneLinking(Client& c, std::shared_ptr<PhoneLinkingCache> p) {
    c.pairing_->phone_linking_cache_.store(std::move(p));
  }
  static void SetPasskeyLinking(Client& c, std::shared_ptr<PasskeyLinkingCache> p) {
    c.pairing_->passkey_linking_cache_.store(std::move(p));
  }
  static std::shared_ptr<PasskeyLinkingCache> PasskeyLinking(Client& c) {
    return c.pairing_->passkey_linking_cache_.load();
  }
  static bool Paired(Client& c) { return c.connection_->Paired(); }
  static void SetPaired(Client& c, bool v) { c.connection_->SetPaired(v); }
  static void Upload(Client& c, bool initial) { c.pre_keys_->Upload(base::Context::Background(), initial); }
  static auto Fetch(Client& c, const std::vector<types::JID>& users) {
    return c.pre_keys_->Fetch(base::Context::Background(), users);
  }
  static auto FetchNoError(Client& c, const std::vector<types::JID>& users) {
    return c.pre_keys_->FetchNoError(base::Context::Background(), users);
  }
  static std::string QRData(Client& c, const std::string& ref) { return c.pairing_->makeQRData(ref); }
  static bool ExpectedDisconnect(Client& c) { return c.connection_->DisconnectExpected(); }
  static std::string UnifiedSessionID(Client& c) { return c.connection_->UnifiedSessionID(); }
  static void SendUnifiedSession(Client& c, bool rate_limited) { c.connection_->SendUnifiedSession(rate_limited); }
};

namespace logintest {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;
using namespace std::chrono_literals;
using clienttest::IDOf;
using clienttest::IsIQ;
using clienttest::Latch;
using Recorder = clienttest::EventRecorder;

class LoginTest : public clienttest::ClientFixture {
 protected:
  std::shared_ptr<base::sqlite::DB> db;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<fakewa::Accounts> accounts;
  Recorder rec;

  void StartServer(fakewa::WAOptions opts = {}) {
    ClientFixture::StartServer(std::move(opts));
    accounts = std::make_unique<fakewa::Accounts>(*server);
  }

  void OpenDB(const std::string& name = "session.db") {
    db = *sqlstore::OpenSessionDB(dir.path / name);
    // Hundreds of pre-keys are written one by one; without a sync per write the tests stay fast.
    ASSERT_TRUE(db->Exec("PRAGMA synchronous=OFF", {}));
    container = sqlstore::Container::NewWithDB(db, "sqlite3", nullptr);
    ASSERT_TRUE(container->Upgrade({}));
    device = *container->GetFirstDevice({});
  }

  // A fresh device that is not linked yet.
  void Unpaired() { OpenDB(); }

  // A linked device that the fake server knows.
  void Linked(const std::string& jid = "15550001234:4@s.whatsapp.net", const std::string& lid = "98765432100011:4@lid",
              const std::string& db_name = "session.db") {
    OpenDB(db_name);
    device->SetID(*types::ParseJID(jid));
    device->SetLID(*types::ParseJID(lid));
    device->SetAccount(sqlstore::testutil::FakeAccount());
    ASSERT_TRUE(device->Save({}));
    fakewa::RegisteredDevice d;
    d.ID = *device->ID();
    d.LID = device->LID();
    std::copy(device->NoiseKey.Pub.begin(), device->NoiseKey.Pub.end(), d.NoiseStatic.begin());
    d.Reg.RegistrationID = device->RegistrationID;
    std::copy(device->IdentityKey.Pub.begin(), device->IdentityKey.Pub.end(), d.Reg.Identity.begin());
    d.Reg.SignedPreKeyID = device->SignedPreKey.KeyID;
    accounts->Register(d);
  }

  ClientOptions Options(bool keep_alive = false) {
    ClientOptions o = BaseOptions();
    o.QRLinkHost = fakewa::kTestQRLinkHost;
    o.KeepAlive = keep_alive;
    o.Rand = [](int64_t) { return int64_t(0); };  // every ping interval is 20 s
    return o;
  }

  void MakeClient(std::optional<ClientOptions> o = std::nullopt) {
    client = Client::NewClient(device, o ? *o : Options());
    client->AddEventHandler([this](const Event& e) { rec.Add(e); });
  }

  void ConnectLoggedIn() {
    if (!client) MakeClient();
    auto st = client->ConnectContext(base::Context::Background());
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_TRUE(rec.Wait<events::Connected>());
  }

  // Back to no client, server or account registry, with no events or log lines kept:
  // where each row of a table test starts.
  void Reset() {
    client.reset();
    accounts.reset();
    server.reset();
    rec.Take();
    sink->Clear();
  }

  void TearDown() override {
    client.reset();
    accounts.reset();
    ClientFixture::TearDown();
  }
};

}  // namespace logintest
}  // namespace corvimbel
