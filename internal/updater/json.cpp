/*
 * Converts the updater's records to and from JSON, for the settings store, the signed manifest and
 * the local API. Decoders parse the text to an object, read all members through one reader and
 * reject the whole record if a read failed. Encoders build ordered objects, so members appear in
 * the order they are assigned. State and settings use the same encoders for storage and for API
 * replies, so renaming a member affects both saved data and clients.
 */
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "internal/updater/endpoints.h"
#include "internal/updater/json_decode.h"
#include "internal/updater/updater.h"

namespace velqor::updater {

namespace {

using base::Member;
using nlohmann::json;
using nlohmann::ordered_json;
using Reader = base::JSONReader;

// A JSON null counts as an empty object and sets null_value; broken JSON and any other kind of
// value give nullopt.
std::optional<json> ParseObject(std::string_view text, bool& null_value) {
  auto j = base::ParseJSON(text);
  null_value = false;
  if (!j) return std::nullopt;
  if (j->is_null()) {
    null_value = true;
    return json::object();
  }
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Covers only the shape of the members. Whether the version, checksum, size and address make sense
// is checked in ReadSignedManifest.
std::optional<Manifest> ManifestFrom(const json& obj) {
  Manifest m;
  Reader r{obj};
  r.Text("version", m.Version);
  r.Text("url", m.URL);
  r.Text("sha256", m.SHA256);
  r.Int("size", m.Size);
  r.Text("notes", m.Notes);
  r.Text("released", m.Released);
  r.Text("min_from", m.MinFrom);
  // One check after all reads is enough, because the reader keeps the failure in ok; a half-filled
  // manifest is not returned.
  if (!r.ok) return std::nullopt;
  return m;
}

ordered_json ManifestValue(const Manifest& m) {
  ordered_json o;
  o["version"] = m.Version;
  o["url"] = m.URL;
  o["sha256"] = m.SHA256;
  o["size"] = m.Size;
  o["notes"] = m.Notes;
  o["released"] = m.Released;
  if (!m.MinFrom.empty()) o["min_from"] = m.MinFrom;
  return o;
}

// Empty texts and a missing offer are left out, while "checked" is always written, even when
// empty.
ordered_json StateValue(const State& s) {
  ordered_json o;
  o["checked"] = s.Checked;
  if (!s.CheckErr.empty()) o["check_error"] = s.CheckErr;
  if (s.Available) o["available"] = ManifestValue(*s.Available);
  if (!s.Pending.empty()) o["pending"] = s.Pending;
  if (!s.PendingAt.empty()) o["pending_at"] = s.PendingAt;
  if (!s.LastOK.empty()) o["last_ok"] = s.LastOK;
  if (!s.LastErr.empty()) o["last_error"] = s.LastErr;
  return o;
}

ordered_json ConfigValue(const Config& c) {
  ordered_json o;
  o["auto_install"] = c.AutoInstall;
  o["install_time"] = c.InstallTime;
  return o;
}

}  // namespace

std::optional<Manifest> decodeManifest(std::string_view text) {
  bool null_value = false;
  auto obj = ParseObject(text, null_value);
  if (!obj) return std::nullopt;
  return ManifestFrom(*obj);
}

std::optional<State> decodeState(std::string_view text) {
  bool null_value = false;
  auto obj = ParseObject(text, null_value);
  if (!obj) return std::nullopt;
  State s;
  Reader r{*obj};
  r.Text("checked", s.Checked);
  r.Text("check_error", s.CheckErr);
  // An absent or null offer means none. A malformed one rejects the whole state, and
  // Service::state then starts from an empty record.
  if (const json* a = Member(*obj, "available"); a && !a->is_null()) {
    if (!a->is_object()) return std::nullopt;
    auto m = ManifestFrom(*a);
    if (!m) return std::nullopt;
    s.Available = *m;
  }
  r.Text("pending", s.Pending);
  r.Text("pending_at", s.PendingAt);
  r.Text("last_ok", s.LastOK);
  r.Text("last_error", s.LastErr);
  if (!r.ok) return std::nullopt;
  return s;
}

std::optional<Config> decodeConfig(std::string_view text) {
  bool null_value = false;
  auto obj = ParseObject(text, null_value);
  if (!obj) return std::nullopt;
  Config c;
  Reader r{*obj};
  r.Bool("auto_install", c.AutoInstall);
  r.Text("install_time", c.InstallTime);
  if (!r.ok) return std::nullopt;
  return c;
}

std::string ManifestJSON(const Manifest& m) { return base::MarshalJSON(ManifestValue(m)); }
std::string StateJSON(const State& s) { return base::MarshalJSON(StateValue(s)); }
std::string ConfigJSON(const Config& c) { return base::MarshalJSON(ConfigValue(c)); }

ordered_json InfoValue(const Info& i) {
  ordered_json o;
  o["current"] = i.Current;
  o["can_apply"] = i.CanApply;
  o["has_source"] = i.HasSource;
  o["config"] = ConfigValue(i.Config);
  o["state"] = StateValue(i.State);
  o["has_newer"] = i.HasNewer;
  o["key_loaded"] = i.KeyLoaded;
  return o;
}

// Starts from off and an empty time rather than the type's defaults. A null body therefore
// decodes, but Save then refuses its empty time, so the client gets the message about the time
// format instead of settings it did not choose.
std::optional<Config> configFromJSON(const json& body) {
  if (body.is_null()) return Config{false, ""};
  if (!body.is_object()) return std::nullopt;
  Config c{false, ""};
  Reader r{body};
  r.Bool("auto_install", c.AutoInstall);
  r.Text("install_time", c.InstallTime);
  if (!r.ok) return std::nullopt;
  return c;
}

}  // namespace velqor::updater
