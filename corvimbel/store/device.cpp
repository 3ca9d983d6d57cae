/*
 * Implements the mutable half of a device: locked accessors for its profile values and stores, and
 * saving and deleting through its container. One mutex covers these fields, and each accessor
 * holds it just long enough to copy or replace a single value. Save and Delete fetch the container
 * under the lock but call it with the lock released. After a successful Delete the per-device
 * slots hold a NoopStore that answers with ErrDeviceDeleted.
 */
#include "corvimbel/store/device.h"

#include "corvimbel/store/noop.h"

namespace corvimbel::store {

const base::Error ErrDeviceDeleted("invalid use of deleted device");

base::Time MutedForever() {
  // The year-9999 end of the wire format does not fit a nanosecond time; the largest
  // time stands for it, and the stores write it as -1.
  return base::Time::max();
}

// Getters return a copy, so a caller can use the value after the lock is gone. Every call locks on
// its own: a Get followed by a Set is two steps, and another thread may write between them.
#define GUARDED_FIELD(Type, Name, member) \
  Type Device::Name() const {             \
    base::MutexLock lk(mu_);              \
    return member;                        \
  }                                       \
  void Device::Set##Name(Type v) {        \
    base::MutexLock lk(mu_);              \
    (member) = std::move(v);              \
  }

GUARDED_FIELD(std::optional<JID>, ID, id_)
GUARDED_FIELD(JID, LID, lid_)
GUARDED_FIELD(std::string, AdvSecretKey, adv_secret_)
GUARDED_FIELD(std::optional<WAAdv::ADVSignedDeviceIdentity>, Account, account_)
GUARDED_FIELD(std::string, Platform, platform_)
GUARDED_FIELD(std::string, BusinessName, business_name_)
GUARDED_FIELD(std::string, PushName, push_name_)
GUARDED_FIELD(int64_t, LIDMigrationTimestamp, lid_migration_ts_)
GUARDED_FIELD(std::string, CompanionMetaNonce, companion_meta_nonce_)
GUARDED_FIELD(bool, Initialized, initialized_)
#undef GUARDED_FIELD

bool Device::Deleted() const {
  base::MutexLock lk(mu_);
  return deleted_;
}

// The stores object is converted to the interface asked for, and the returned pointer shares its
// ownership. A caller that already holds a slot therefore keeps the old store alive after
// SetAllStores or Delete.
#define STORE_SLOT(Type, Name)                      \
  std::shared_ptr<Type> Device::Name() const {      \
    base::MutexLock lk(mu_);                        \
    if (!stores_) return nullptr;                   \
    return std::static_pointer_cast<Type>(stores_); \
  }

STORE_SLOT(IdentityStore, Identities)
STORE_SLOT(SessionStore, Sessions)
STORE_SLOT(PreKeyStore, PreKeys)
STORE_SLOT(SenderKeyStore, SenderKeys)
STORE_SLOT(AppStateSyncKeyStore, AppStateKeys)
STORE_SLOT(AppStateStore, AppState)
STORE_SLOT(ContactStore, Contacts)
STORE_SLOT(ChatSettingsStore, ChatSettings)
STORE_SLOT(MsgSecretStore, MsgSecrets)
STORE_SLOT(PrivacyTokenStore, PrivacyTokens)
STORE_SLOT(NCTSaltStore, NCTSalt)
STORE_SLOT(EventBuffer, GetEventBuffer)
#undef STORE_SLOT

std::shared_ptr<LIDStore> Device::LIDs() const {
  base::MutexLock lk(mu_);
  return lids_;
}
std::shared_ptr<DeviceContainer> Device::Container() const {
  base::MutexLock lk(mu_);
  return container_;
}
void Device::SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores) {
  base::MutexLock lk(mu_);
  stores_ = std::move(stores);
}
void Device::SetLIDs(std::shared_ptr<LIDStore> lids) {
  base::MutexLock lk(mu_);
  lids_ = std::move(lids);
}
void Device::SetContainer(std::shared_ptr<DeviceContainer> container) {
  base::MutexLock lk(mu_);
  container_ = std::move(container);
}

base::Status Device::Save(const Ctx& ctx) {
  if (Deleted()) return base::Fail(ErrDeviceDeleted);
  auto c = Container();
  if (!c) return base::Fail("device has no container to save it to");
  // The lock is free at this point, so PutDevice can call the device's own locking accessors.
  return c->PutDevice(ctx, *this);
}

base::Status Device::Delete(const Ctx& ctx) {
  if (Deleted()) return base::Ok();
  auto c = Container();
  if (!c) return base::Fail("device has no container to delete it from");
  // The container goes first. If it fails, the device keeps its IDs and stores, and Delete can be
  // tried again.
  if (auto st = c->DeleteDevice(ctx, *this); !st) return st;
  base::MutexLock lk(mu_);
  id_.reset();
  lid_ = JID{};
  deleted_ = true;
  // The LID store and the container stay in place; just the per-device slots are replaced.
  stores_ = std::make_shared<NoopStore>(ErrDeviceDeleted);
  return base::Ok();
}

JID Device::GetJID() const {
  base::MutexLock lk(mu_);
  return id_ ? *id_ : JID{};
}

base::Result<JID> Device::GetAltJID(const Ctx& ctx, const JID& jid) const {
  auto lids = LIDs();
  // A missing LID store gives an empty JID and no error, the same answer as for an unsupported
  // server.
  if (!lids) return JID{};
  if (jid.Server == types::DefaultUserServer) return lids->GetLIDForPN(ctx, jid);
  if (jid.Server == types::HiddenUserServer) return lids->GetPNForLID(ctx, jid);
  return JID{};
}

}  // namespace corvimbel::store
