// Event: what a client hands to its event handlers. Each kind of event is one plain
// record type of this package (Connected, Message, Receipt, ...) with a static
// `kKind`; an Event holds one record, shared and immutable, and a handler tells the
// kind with kind() or As<T>():
//
//   if (auto* r = evt.As<events::Receipt>()) { ... }
//
// This header names the kinds only; include the record headers (or events.h for all
// of them) for the records a handler reads.
#pragma once

#include <concepts>
#include <memory>
#include <string_view>
#include <utility>

namespace corvimbel::binary {
struct Node;
}

namespace corvimbel::events {

// A protocol node carried so that a handler can look at what the library did not
// decode; absent when null.
using NodePtr = std::shared_ptr<const binary::Node>;

// One kind a name, grouped by topic; the formatter would run the groups together.
// clang-format off
#define CORVIMBEL_EVENT_KINDS(X)                                                                   \
  /* connection and login */                                                                       \
  X(Connected) X(Disconnected) X(KeepAliveTimeout) X(KeepAliveRestored) X(StreamReplaced)          \
  X(StreamError) X(ConnectFailure) X(LoggedOut) X(TemporaryBan) X(ClientOutdated)                  \
  X(CATRefreshError) X(ManualLoginReconnect) X(OfflineSyncPreview) X(OfflineSyncCompleted)         \
  /* pairing */                                                                                    \
  X(QR) X(PairSuccess) X(PairError) X(QRScannedWithoutMultidevice) X(PairPasskeyRequest)           \
  X(PairPasskeyError) X(PairPasskeyConfirmation) X(RotateADVSecret)                                \
  /* messages, receipts, history, media retry */                                                   \
  X(Message) X(UndecryptableMessage) X(FBMessage) X(Receipt) X(HistorySync) X(MediaRetry)          \
  /* app state */                                                                                  \
  X(AppState) X(AppStateSyncComplete) X(AppStateSyncError) X(Mute) X(Pin) X(Archive) X(Contact)    \
  X(Star) X(DeleteForMe) X(ClearChat) X(DeleteChat) X(MarkChatAsRead) X(UserStatusMute)            \
  X(LabelEdit) X(LabelAssociationChat) X(LabelAssociationMessage) X(PushNameSetting)               \
  X(UnarchiveChatsSetting)                                                                         \
  /* groups, contacts and profiles */                                                              \
  X(JoinedGroup) X(GroupInfo) X(PushName) X(BusinessName) X(Picture) X(UserAbout)                  \
  X(IdentityChange)                                                                                \
  /* presence, privacy, block list */                                                              \
  X(Presence) X(ChatPresence) X(PrivacySettings) X(Blocklist)                                      \
  /* calls */                                                                                      \
  X(CallOffer) X(CallAccept) X(CallPreAccept) X(CallTransport) X(CallOfferNotice)                  \
  X(CallRelayLatency) X(CallTerminate) X(CallReject) X(UnknownCallEvent)                           \
  /* newsletters */                                                                                \
  X(NewsletterJoin) X(NewsletterLeave) X(NewsletterMuteChange) X(NewsletterMilestone)              \
  X(NotifyAccountReachoutTimelock) X(NewsletterLiveUpdate)
// clang-format on

enum class Kind {
#define CORVIMBEL_EVENT_KIND_ENUM(name) name,
  CORVIMBEL_EVENT_KINDS(CORVIMBEL_EVENT_KIND_ENUM)
#undef CORVIMBEL_EVENT_KIND_ENUM
};

// The record type's name ("Connected", "Receipt", ...), for logs.
std::string_view KindName(Kind k);

template <class T>
concept Record = requires {
  { T::kKind } -> std::convertible_to<Kind>;
};

class Event {
 public:
  // Takes the record; it is not changed afterwards.
  template <Record T>
  Event(T record) : kind_(T::kKind), record_(std::make_shared<const T>(std::move(record))) {}
  // Shares a record that is already held.
  template <Record T>
  Event(std::shared_ptr<const T> record) : kind_(T::kKind), record_(std::move(record)) {}
  template <Record T>
  Event(std::shared_ptr<T> record) : kind_(T::kKind), record_(std::shared_ptr<const T>(std::move(record))) {}

  Kind kind() const { return kind_; }
  std::string_view Name() const { return KindName(kind_); }

  template <Record T>
  bool Is() const {
    return kind_ == T::kKind;
  }
  // The record when it is a T, else nullptr.
  template <Record T>
  const T* As() const {
    return kind_ == T::kKind ? static_cast<const T*>(record_.get()) : nullptr;
  }

 private:
  Kind kind_;
  std::shared_ptr<const void> record_;
};

}  // namespace corvimbel::events
