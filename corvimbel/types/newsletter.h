// Records of newsletters (channels), decoded from the server's JSON (keys in the
// comments), and of the messages of a newsletter live update.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/time.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/kind.h"
#include "corvimbel/types/user.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace corvimbel::types {

// The server's texts; the first four are stored in lower case when decoded.
struct NewsletterStateTag {
  static constexpr bool kLowerCase = true;
};
struct NewsletterVerificationStateTag {
  static constexpr bool kLowerCase = true;
};
struct NewsletterMuteStateTag {
  static constexpr bool kLowerCase = true;
};
struct NewsletterRoleTag {
  static constexpr bool kLowerCase = true;
};
using NewsletterState = TextKind<NewsletterStateTag>;
using NewsletterVerificationState = TextKind<NewsletterVerificationStateTag>;
using NewsletterMuteState = TextKind<NewsletterMuteStateTag>;
using NewsletterRole = TextKind<NewsletterRoleTag>;
// Kept as sent.
using NewsletterReactionsMode = TextKind<struct NewsletterReactionsModeTag>;

struct NewsletterText {
  std::string Text;         // "text"
  std::string ID;           // "id"
  base::Time UpdateTime{};  // "update_time": Unix microseconds as a decimal string
};

struct NewsletterReactionSettings {
  NewsletterReactionsMode Value;  // "value"
};

struct NewsletterSettings {
  NewsletterReactionSettings ReactionCodes;  // "reaction_codes"
};

struct NewsletterThreadMetadata {
  base::Time CreationTime{};                      // "creation_time": Unix seconds as a decimal string
  std::string InviteCode;                         // "invite"
  NewsletterText Name;                            // "name"
  NewsletterText Description;                     // "description"
  int64_t SubscriberCount = 0;                    // "subscribers_count", an integer written as a string
  NewsletterVerificationState VerificationState;  // "verification"
  std::optional<ProfilePictureInfo> Picture;      // "picture"
  ProfilePictureInfo Preview;                     // "preview"
  NewsletterSettings Settings;                    // "settings"
};

struct NewsletterViewerMetadata {
  NewsletterMuteState Mute;  // "mute"
  NewsletterRole Role;       // "role"
};

struct WrappedNewsletterState {
  NewsletterState Type;  // "type"
};

struct NewsletterMetadata {
  JID ID;                                              // "id", in its text form
  WrappedNewsletterState State;                        // "state"
  NewsletterThreadMetadata ThreadMeta;                 // "thread_metadata"
  std::optional<NewsletterViewerMetadata> ViewerMeta;  // "viewer_metadata"
};

// One message of a newsletter live update.
struct NewsletterMessage {
  int64_t MessageServerID = 0;
  std::string MessageID;
  std::string Type;
  base::Time Timestamp{};
  int64_t ViewsCount = 0;
  int64_t ForwardsCount = 0;
  std::map<std::string, int64_t> ReactionCounts;              // reaction text to count
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message;  // the content, may be absent
};

}  // namespace corvimbel::types
