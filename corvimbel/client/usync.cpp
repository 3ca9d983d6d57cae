// User queries over usync: the one builder of the query that asks the server about a
// list of users, whether phone numbers are on WhatsApp, what the server knows of users
// (business name, status, picture, devices, LID), and the parsers of the answer's
// verified-name and device-list elements.
#include <fmt/format.h>

#include <set>
#include <unordered_set>

#include "base/encoding.h"
#include "base/hash.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/usync.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace corvimbel {

using binary::Node;
using types::JID;

const base::Error ErrNoDefiniteAnswer(
    "the server gave no definite answer whether the number is on WhatsApp; try again later");

namespace {

constexpr std::string_view kLegacySuffix = "@c.us";

// The number as the server writes it in a phone-number address: without a leading "+".
std::string_view Digits(std::string_view phone) {
  if (!phone.empty() && phone.front() == '+') phone.remove_prefix(1);
  return phone;
}

}  // namespace

UserQueries::UserQueries(Deps deps) : deps_(std::move(deps)) {}

base::Result<Node> UserQueries::sendUserQuery(const base::Context& ctx, IqRequest query) {
  if (query.Timeout <= base::Duration::zero()) query.Timeout = deps_.opts->UserQueryTimeout;
  if (query_hook_) return query_hook_(ctx, query);
  return deps_.send_iq(ctx, std::move(query));
}

base::Result<Node> UserQueries::Usync(const base::Context& ctx, const std::vector<JID>& jids, const std::string& mode,
                                      const std::string& context, std::vector<Node> query,
                                      const std::vector<UsyncOptions>& options) {
  if (options.size() > 1) return base::Fail("only one extra parameter may be provided to usync()");
  UsyncOptions opts = options.empty() ? UsyncOptions{} : options.front();
  std::vector<Node> users;
  users.reserve(jids.size());
  for (const auto& jid : jids) {
    JID reduced = jid.ToNonAD();
    if (reduced.Server == types::LegacyUserServer) {
      users.push_back(Node{"user", {}, std::vector<Node>{Node{"contact", {}, ToBytes(reduced.String())}}});
      continue;
    }
    if (reduced.Server != types::DefaultUserServer && reduced.Server != types::HiddenUserServer) {
      return base::Fail(fmt::format("unknown user server '{}'", reduced.Server));
    }
    Node user{"user", {{"jid", reduced}}, {}};
    std::vector<Node> children;
    if (reduced.IsBot()) {
      std::string persona;
      for (const auto& p : opts.BotPersonas) {
        if (p.BotJID.User == reduced.User) persona = p.PersonaID;
      }
      binary::Attrs profile;
      if (!persona.empty()) profile["persona_id"] = persona;
      children.push_back(Node{"bot", {}, std::vector<Node>{Node{"profile", std::move(profile), {}}}});
    } else if (opts.WithPrivacyTokens) {
      auto token =
          deps_.opts->TCTokenLookup ? deps_.opts->TCTokenLookup(ctx, reduced) : deps_.ensure_tc_token(ctx, reduced);
      if (!token) {
        deps_.log->Warnf("Failed to get privacy token for usync status query to {}: {}", reduced.String(),
                         token.error().What());
      } else if (*token && !(*token)->empty()) {
        children.push_back(Node{"tctoken", {}, ToBytes(**token)});
      }
    }
    if (!children.empty()) user.Content = std::move(children);
    users.push_back(std::move(user));
  }

  std::string sid = deps_.request_id();
  Node usync_node{"usync",
                  {{"sid", sid}, {"mode", mode}, {"last", "true"}, {"index", "0"}, {"context", context}},
                  std::vector<Node>{Node{"query", {}, std::move(query)}, Node{"list", {}, std::move(users)}}};
  IqRequest iq;
  iq.Namespace = "usync";
  iq.Type = "get";
  iq.To = types::ServerJID();
  iq.Content = std::vector<Node>{std::move(usync_node)};
  auto resp = sendUserQuery(ctx, std::move(iq));
  if (!resp) return base::Fail(base::Wrap("failed to send usync query", resp.error()));
  auto [list, ok] = resp->GetOptionalChildByTag("usync", "list");
  if (!ok) return base::Fail(ElementMissingError{"list", "response to usync query"}.AsError());
  return Node(list);
}

base::Result<std::vector<types::IsOnWhatsAppResponse>> Client::IsOnWhatsApp(
    const base::Context& ctx, const std::vector<std::string>& phones,
    std::vector<types::IsOnWhatsAppResponse>* answered) {
  return users_->IsOnWhatsApp(ctx, phones, answered);
}

base::Result<std::vector<types::IsOnWhatsAppResponse>> UserQueries::IsOnWhatsApp(
    const base::Context& ctx, const std::vector<std::string>& phones,
    std::vector<types::IsOnWhatsAppResponse>* answered) {
  if (answered) answered->clear();
  std::vector<JID> jids;
  jids.reserve(phones.size());
  // Each number asked, and whether the server answered it definitely.
  std::map<std::string, bool, std::less<>> asked;
  for (const auto& phone : phones) {
    jids.push_back(types::NewJID(phone, types::LegacyUserServer));
    asked.emplace(phone, false);
  }
  std::vector<Node> query{Node{"contact", {{"addressing_mode", "lid"}}, {}},
                          Node{"business", {}, std::vector<Node>{Node{"verified_name", {}, {}}}},
                          Node{"disappearing_mode", {}, {}}, Node{"username", {}, {}}};
  auto list = Usync(ctx, jids, "query", "interactive", std::move(query));
  if (!list) return base::Fail(list.error());

  std::vector<types::IsOnWhatsAppResponse> results;
  results.reserve(phones.size());
  std::vector<store::LIDMapping> mappings;
  mappings.reserve(phones.size());
  for (const auto& child : list->GetChildren()) {
    auto ag = child.AttrGetter();
    JID jid = ag.OptionalJIDOrEmpty("jid");
    JID pn = ag.OptionalJIDOrEmpty("pn_jid");
    if (child.Tag != "user" || (jid.IsZero() && pn.IsZero())) continue;
    types::IsOnWhatsAppResponse r;
    r.JID = jid.IsZero() ? pn : jid;
    r.PhoneNumber = pn;
    auto [contact, has_contact] = child.GetOptionalChildByTag("contact");
    r.Query = ContentText(contact);
    if (r.Query.ends_with(kLegacySuffix)) r.Query.resize(r.Query.size() - kLegacySuffix.size());
    std::string type = contact.AttrGetter().OptionalString("type");
    r.IsIn = type == "in";
    // Only an entry that names a number asked about, with its contact type and no
    // error, answers the question; the rest is left for the caller to ask again.
    auto it = asked.find(r.Query);
    if (it == asked.end()) {
      deps_.log->Debugf("Ignoring usync contact answer for {} that was not asked about", r.JID.String());
      continue;
    }
    bool has_error = child.GetOptionalChildByTag("error").second || contact.GetOptionalChildByTag("error").second;
    if (!has_contact || has_error || (type != "in" && type != "out")) continue;
    it->second = true;
    if (r.JID.Server == types::HiddenUserServer && pn.Server == types::DefaultUserServer) {
      // A mapping of another number than the one asked is not the server's to give here.
      if (pn.User == Digits(r.Query)) mappings.push_back(store::LIDMapping{r.JID, pn});
    }
    auto vn = parseVerifiedName(child.GetChildByTag("business"));
    if (!vn) {
      deps_.log->Warnf("Failed to parse {}'s verified name details: {}", jid.String(), vn.error().What());
    } else {
      r.VerifiedName = std::move(*vn);
    }
    results.push_back(std::move(r));
  }
  if (answered) *answered = results;
  if (!mappings.empty()) {
    auto lids = deps_.store->LIDs();
    if (lids) {
      if (auto st = lids->PutManyLIDMappings(ctx, mappings); !st) {
        return base::Fail(base::Wrap("failed to store LID mappings", st.error()));
      }
    }
  }
  for (const auto& [phone, definite] : asked) {
    if (!definite) return base::Fail(ErrNoDefiniteAnswer);
  }
  return results;
}

base::Result<std::unordered_map<JID, types::UserInfo>> Client::GetUserInfo(const base::Context& ctx,
                                                                           const std::vector<JID>& jids) {
  return users_->GetUserInfo(ctx, jids);
}

base::Result<std::unordered_map<JID, types::UserInfo>> UserQueries::GetUserInfo(const base::Context& ctx,
                                                                                const std::vector<JID>& jids) {
  std::vector<Node> query{Node{"business", {}, std::vector<Node>{Node{"verified_name", {}, {}}}},
                          Node{"status", {}, {}}, Node{"picture", {}, {}}, Node{"devices", {{"version", "2"}}, {}},
                          Node{"lid", {}, {}}};
  auto list = Usync(ctx, jids, "full", "background", std::move(query), {UsyncOptions{{}, true}});
  if (!list) return base::Fail(list.error());
  std::unordered_set<JID> asked;
  for (const auto& j : jids) asked.insert(j.ToNonAD());

  std::unordered_map<JID, types::UserInfo> out;
  out.reserve(jids.size());
  std::vector<store::LIDMapping> mappings;
  for (const auto& child : list->GetChildren()) {
    if (child.Tag != "user") continue;
    auto [j, found] = child.AttrGetter().GetJID("jid", false);
    if (!found) continue;
    // The server can only tell about the users asked; a third party's entry would put
    // its devices and LID into sends meant for someone else.
    if (!asked.contains(j.ToNonAD())) {
      deps_.log->Debugf("Ignoring usync answer for {} that was not asked about", j.String());
      continue;
    }
    types::UserInfo info;
    auto vn = parseVerifiedName(child.GetChildByTag("business"));
    if (!vn) {
      deps_.log->Warnf("Failed to parse {}'s verified name details: {}", j.String(), vn.error().What());
    } else {
      info.VerifiedName = std::move(*vn);
    }
    info.Status = ContentText(child.GetChildByTag("status"));
    info.PictureID = child.GetChildByTag("picture").AttrGetter().OptionalString("id");
    info.Devices = parseDeviceList(j, child.GetChildByTag("devices"));
    info.LID = child.GetChildByTag("lid").AttrGetter().OptionalJIDOrEmpty("val");
    if (!info.LID.IsZero()) mappings.push_back(store::LIDMapping{info.LID, j});
    // A certificate without a name says nothing about the name: the stored one stays.
    if (info.VerifiedName && info.VerifiedName->Details && !info.VerifiedName->Details->verifiedname().empty()) {
      deps_.update_business_name(ctx, j, info.LID, info.VerifiedName->Details->verifiedname());
    }
    out[j] = std::move(info);
  }
  if (auto lids = deps_.store->LIDs()) {
    if (auto st = lids->PutManyLIDMappings(ctx, mappings); !st) {
      deps_.log->Errorf("Failed to place LID mappings from USync call: {}", st.error().What());
    }
  }
  return out;
}

base::Result<std::optional<types::VerifiedName>> parseVerifiedName(const Node& business) {
  if (business.Tag != "business") return std::optional<types::VerifiedName>();
  auto [vn, ok] = business.GetOptionalChildByTag("verified_name");
  if (!ok) return std::optional<types::VerifiedName>();
  return parseVerifiedNameContent(vn);
}

base::Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const Node& verified_name) {
  const auto* raw = verified_name.Content.AsBytes();
  if (!raw) return std::optional<types::VerifiedName>();
  auto cert = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate>();
  if (!cert->ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
    return base::Fail("proto: cannot parse invalid wire-format data");
  }
  auto details = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate_Details>();
  if (!details->ParseFromString(cert->details())) return base::Fail("proto: cannot parse invalid wire-format data");
  types::VerifiedName out;
  out.Certificate = cert;
  out.Details = details;
  auto ag = verified_name.AttrGetter();
  out.VerifiedLevel = ag.OptionalString("verified_level");
  out.Version = ag.OptionalInt("v");
  out.HostStorage = ag.OptionalInt("host_storage");
  out.ActualActors = ag.OptionalInt("actual_actors");
  out.PrivacyModeTS = ag.OptionalUnixTime("privacy_mode_ts");
  return std::optional<types::VerifiedName>(std::move(out));
}

namespace {

// A device number read from an "id" attribute: decimal and within 16 bits. A larger
// number is no device of ours to encrypt for; wrapping it would name another device.
std::optional<uint16_t> DeviceID(const Node& device) {
  auto [id, ok] = device.AttrGetter().GetInt64("id", true);
  if (!ok || id < 0 || id > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(id);
}

}  // namespace

std::vector<JID> parseDeviceList(const JID& user, const Node& devices) {
  if (devices.Tag != "devices") return {};
  auto [list, ok] = devices.GetOptionalChildByTag("device-list");
  if (!ok) return {};
  std::vector<JID> out;
  out.reserve(list.GetChildren().size());
  for (const auto& d : list.GetChildren()) {
    if (d.Tag != "device") continue;
    auto id = DeviceID(d);
    if (!id) continue;
    JID dev = user;
    dev.Device = *id;
    if (d.AttrGetter().OptionalBool("is_hosted")) {
      dev.Server = user.Server == types::HiddenUserServer ? types::HostedLIDServer : types::HostedServer;
    }
    out.push_back(std::move(dev));
  }
  return out;
}

std::pair<std::vector<JID>, std::string> parseFBDeviceList(const JID& user, const Node& devices) {
  std::vector<JID> out;
  out.reserve(devices.GetChildren().size());
  for (const auto& d : devices.GetChildren()) {
    if (d.Tag != "device") continue;
    auto id = DeviceID(d);
    if (!id) continue;
    JID dev = user;
    dev.Device = *id;
    out.push_back(std::move(dev));
  }
  return {std::move(out), devices.AttrGetter().OptionalString("dhash")};
}

std::string participantListHashV2(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(d.ADString());
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  std::string digest = base::Sha256(joined);
  std::string b64 = base::Base64Encode(std::string_view(digest).substr(0, 6));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "2:" + b64;
}

void UserQueries::StoreLIDPNMapping(const base::Context& ctx, const JID& first, const JID& second) {
  JID lid, pn;
  if (first.Server == types::HiddenUserServer && second.Server == types::DefaultUserServer) {
    lid = first;
    pn = second;
  } else if (first.Server == types::DefaultUserServer && second.Server == types::HiddenUserServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  auto lids = deps_.store->LIDs();
  if (!lids) return;
  if (auto st = lids->PutLIDMapping(ctx, lid, pn); !st) {
    deps_.log->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid.String(), pn.String(), st.error().What());
  }
}

}  // namespace corvimbel
