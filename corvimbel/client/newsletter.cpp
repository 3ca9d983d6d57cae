// Newsletter (channel) updates: live counters of a newsletter's recent messages
// ("newsletter" notifications) and the JSON documents of "mex" notifications (joins,
// leaves, mute changes, milestones and the account's reach-out time lock).
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/notification.h"
#include "corvimbel/events/events.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

namespace {

using json = nlohmann::json;

// A member of the wrong kind fails the whole document, as a typed decoder would.
struct JSONDecodeError {
  std::string text;
};

// Never returns, which the readers below rely on: after a failed kind check they would otherwise
// go on to read the value as the wrong kind. A string in "value" gives: cannot read integer from a
// JSON string in member "value".
[[noreturn]] void Bad(std::string_view key, std::string_view want, const json& got) {
  throw JSONDecodeError{fmt::format("cannot read {} from a JSON {} in member \"{}\"", want, got.type_name(), key)};
}

// The member, or nullptr when it is absent or null (which leave the field empty).
const json* Member(const json& obj, std::string_view key) {
  // The pointer returned below refers into the document itself, so it is good only while that
  // document lives and is not changed.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Text(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) Bad(key, "text", *v);
  return v->get<std::string>();
}

template <class Kind>
Kind TextOf(const json& obj, std::string_view key) {
  // An absent member reaches UnmarshalText as empty text, so each kind decides for itself what a
  // missing value means.
  Kind k;
  k.UnmarshalText(Text(obj, key));
  return k;
}

bool Bool(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) Bad(key, "boolean", *v);
  return v->get<bool>();
}

int64_t Integer(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  if (!v) return 0;
  // The check goes by how the number was written: 12 passes, while 12.0 is a floating-point value
  // to the parser and fails the document.
  if (!v->is_number_integer()) Bad(key, "integer", *v);
  return v->get<int64_t>();
}

int64_t ParseDecimal(std::string_view key, const std::string& s) {
  try {
    size_t used = 0;
    int64_t n = std::stoll(s, &used, 10);
    // std::stoll stops at the first character it cannot use, so "12x" would pass as 12 with used =
    // 2; comparing with the full length of 3 refuses it. The handler below catches this throw as
    // well as those for empty and out-of-range text, and turns them all into the one error type
    // that callers handle.
    if (used != s.size()) throw std::invalid_argument(s);
    return n;
  } catch (const std::exception&) {
    throw JSONDecodeError{fmt::format("invalid decimal {} in member \"{}\"", base::Quote(s), key)};
  }
}

// An integer written as a JSON string ("12"); a bare number is refused.
int64_t IntegerString(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  if (!v) return 0;
  if (!v->is_string()) Bad(key, "integer in a string", *v);
  // Unlike in TimeString, an empty string is not treated as unset here: it fails the parse and
  // with it the document.
  return ParseDecimal(key, v->get<std::string>());
}

// Unix seconds (or microseconds) written as a decimal string; "" and "0" are unset.
base::Time TimeString(const json& obj, std::string_view key, bool micro = false) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) Bad(key, "time in a string", *v);
  std::string s = v->get<std::string>();
  if (s.empty() || s == "0") return {};
  int64_t n = ParseDecimal(key, s);
  // The unit must match the member: "1500000" is one and a half seconds after the epoch when read
  // as microseconds, but over seventeen days when read as seconds.
  return micro ? base::Time{std::chrono::microseconds(n)} : base::Time{std::chrono::seconds(n)};
}

types::JID JIDText(const json& obj, std::string_view key) {
  std::string s = Text(obj, key);
  if (s.empty()) return {};
  auto jid = types::ParseJID(s);
  if (!jid) throw JSONDecodeError{fmt::format("invalid JID in member \"{}\": {}", key, jid.error().What())};
  return *jid;
}

// Returns nullptr for an absent or null member, so that callers can skip a whole section in one
// test; any other kind than an object throws.
const json* Object(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  if (v && !v->is_object()) Bad(key, "object", *v);
  return v;
}

types::NewsletterText ReadNewsletterText(const json& obj) {
  // The update time of a text is in microseconds, while the creation time of the newsletter is
  // read in seconds.
  return types::NewsletterText{Text(obj, "text"), Text(obj, "id"), TimeString(obj, "update_time", true)};
}

types::ProfilePictureInfo ReadPicture(const json& obj) {
  types::ProfilePictureInfo p;
  p.URL = Text(obj, "url");
  p.ID = Text(obj, "id");
  p.Type = Text(obj, "type");
  p.DirectPath = Text(obj, "direct_path");
  std::string hash = Text(obj, "hash");
  // No hash leaves the field empty, but one that is not valid base64 fails the whole document, not
  // just the picture.
  if (!hash.empty()) {
    auto raw = base::Base64Decode(hash);
    if (!raw) throw JSONDecodeError{fmt::format("invalid base64 in member \"hash\": {}", raw.error().What())};
    p.Hash.assign(raw->begin(), raw->end());
  }
  return p;
}

types::NewsletterMetadata ReadNewsletterMetadata(const json& obj) {
  types::NewsletterMetadata m;
  m.ID = JIDText(obj, "id");
  // Each nested object is optional: when it is missing, its fields keep their defaults and reading
  // goes on. Only a member of the wrong kind or with unreadable text stops it, by throwing.
  if (const json* st = Object(obj, "state")) m.State.Type = TextOf<types::NewsletterState>(*st, "type");
  if (const json* t = Object(obj, "thread_metadata")) {
    auto& tm = m.ThreadMeta;
    tm.CreationTime = TimeString(*t, "creation_time");
    tm.InviteCode = Text(*t, "invite");
    if (const json* n = Object(*t, "name")) tm.Name = ReadNewsletterText(*n);
    if (const json* d = Object(*t, "description")) tm.Description = ReadNewsletterText(*d);
    tm.SubscriberCount = IntegerString(*t, "subscribers_count");
    tm.VerificationState = TextOf<types::NewsletterVerificationState>(*t, "verification");
    if (const json* p = Object(*t, "picture")) tm.Picture = ReadPicture(*p);
    if (const json* p = Object(*t, "preview")) tm.Preview = ReadPicture(*p);
    if (const json* s = Object(*t, "settings")) {
      if (const json* rc = Object(*s, "reaction_codes")) {
        tm.Settings.ReactionCodes.Value = TextOf<types::NewsletterReactionsMode>(*rc, "value");
      }
    }
  }
  if (const json* v = Object(obj, "viewer_metadata")) {
    m.ViewerMeta = types::NewsletterViewerMetadata{TextOf<types::NewsletterMuteState>(*v, "mute"),
                                                   TextOf<types::NewsletterRole>(*v, "role")};
  }
  return m;
}

// The one event of a mex document, or none when it carries no known key. The whole
// document is read first, so a bad member fails it even beside a good key.
std::optional<Event> ReadMexEvent(const json& doc, const events::MexNotificationData& mex) {
  // A null document, like one without "data", is no event rather than an error; the caller logs
  // nothing for it.
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) Bad("", "object", doc);
  const json* data = Object(doc, "data");
  if (!data) return std::nullopt;
  // Collects the events instead of returning at the first match, so the later sections are still
  // checked. When several keys are present the first one found is returned, which makes the order
  // of the blocks below the precedence: a join beside a leave reports the join.
  std::vector<Event> found;
  if (const json* v = Object(*data, "xwa2_notify_newsletter_on_join")) {
    events::NewsletterJoin e;
    // Assigns only the metadata base of the event, so the mex data has to be filled in separately.
    static_cast<types::NewsletterMetadata&>(e) = ReadNewsletterMetadata(*v);
    e.Mex = mex;
    found.emplace_back(std::move(e));
  }
  if (const json* v = Object(*data, "xwa2_notify_newsletter_on_leave")) {
    events::NewsletterLeave e;
    e.Mex = mex;
    e.ID = JIDText(*v, "id");
    e.Role = TextOf<types::NewsletterRole>(*v, "role");
    found.emplace_back(std::move(e));
  }
  if (const json* v = Object(*data, "xwa2_notify_newsletter_on_mute_change")) {
    events::NewsletterMuteChange e;
    e.Mex = mex;
    e.ID = JIDText(*v, "id");
    e.Mute = TextOf<types::NewsletterMuteState>(*v, "mute");
    found.emplace_back(std::move(e));
  }
  if (const json* v = Object(*data, "xwa2_notify_newsletter_milestone")) {
    events::NewsletterMilestone e;
    e.Mex = mex;
    e.ID = JIDText(*v, "newsletter_id");
    e.MessageServerID = IntegerString(*v, "message_server_id");
    e.Type = Text(*v, "type");
    e.Value = Integer(*v, "value");
    e.ReactionCode = Text(*v, "reaction_code");
    found.emplace_back(std::move(e));
  }
  if (const json* v = Object(*data, "xwa2_notify_account_reachout_timelock")) {
    events::NotifyAccountReachoutTimelock e;
    e.Mex = mex;
    e.EnforcementType = Text(*v, "enforcement_type");
    e.IsActive = Bool(*v, "is_active");
    e.TimeEnforcementEnds = TimeString(*v, "time_enforcement_ends");
    found.emplace_back(std::move(e));
  }
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<types::NewsletterMessage> ParseNewsletterMessages(const log::LoggerPtr& log, const binary::Node& node) {
  std::vector<types::NewsletterMessage> out;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "message") continue;
    types::NewsletterMessage m;
    auto ag = child.AttrGetter();
    m.MessageServerID = ag.Int("server_id");
    m.MessageID = ag.String("id");
    m.Type = ag.String("type");
    m.Timestamp = ag.UnixTime("t");
    for (const auto& sub : child.GetChildren()) {
      if (sub.Tag == "plaintext") {
        const auto* bytes = sub.Content.AsBytes();
        if (!bytes) continue;
        auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
        // A payload that does not parse costs only the content: the message is still listed with
        // its ids, time and counters, and its Message pointer is null. The same holds for one
        // without a plaintext child, as in an update that brings only new counts.
        if (msg->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
          m.Message = std::move(msg);
        } else {
          m.Message.reset();
          log->Warnf("Failed to unmarshal newsletter message: {}", "proto: cannot parse invalid wire-format data");
        }
      } else if (sub.Tag == "reactions") {
        // A later "reactions" child replaces the earlier counts instead of adding to them; within
        // one child, a repeated code keeps its last count.
        m.ReactionCounts.clear();
        for (const auto& r : sub.GetChildren()) {
          auto rag = r.AttrGetter();
          std::string code = rag.String("code");
          m.ReactionCounts[code] = rag.Int("count");
        }
      } else if (sub.Tag == "views_count") {
        m.ViewsCount = sub.AttrGetter().Int("count");
      } else if (sub.Tag == "forwards_count") {
        m.ForwardsCount = sub.AttrGetter().Int("count");
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

void Notifications::handleNewsletterNotification(const base::Context&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::NewsletterLiveUpdate evt;
  evt.JID = ag.JID("from");
  evt.Time = ag.UnixTime("t");
  const binary::Node& list = node.GetChildByTag("live_updates", "messages");
  evt.Messages = ParseNewsletterMessages(log_, list);
  // Sent even when no message was read, so listeners must expect an empty list.
  DispatchEvent(evt);
}

void Notifications::handleMexNotification(const base::Context&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  // Read once from the notification and shared by all its updates, whereas the operation name
  // belongs to each update.
  base::Time t = ag.OptionalUnixTime("t");
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "update") continue;
    events::MexNotificationData mex{t, child.AttrGetter().OptionalString("op_name")};
    const auto* bytes = child.Content.AsBytes();
    if (!bytes) continue;
    auto doc = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // From here on each failure is confined to its own update: it is logged and the loop moves on,
    // so one bad document does not hold back the events of the others.
    if (!doc) {
      log_->Errorf("Failed to unmarshal JSON in mex event: {}", doc.error().What());
      continue;
    }
    std::optional<Event> evt;
    try {
      evt = ReadMexEvent(*doc, mex);
    } catch (const JSONDecodeError& e) {
      log_->Errorf("Failed to unmarshal JSON in mex event: {}", e.text);
      continue;
    }
    if (evt) DispatchEvent(*evt);
  }
}

}  // namespace corvimbel
