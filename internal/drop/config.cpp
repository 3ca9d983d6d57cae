// Drop-folder settings, the stored network account and the share's sign-in rules.
#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/encoding.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "base/time.h"
#include "internal/drop/drop.h"
#include "internal/drop/internal.h"
#include "internal/platform/drop/drop.h"
#include "internal/platform/folders.h"
#include "internal/store/store.h"

namespace velqor::drop {

namespace fs = std::filesystem;

// Loads, checks and stores the drop settings, and handles the account used to sign in to a network
// folder. Load lays stored values over the caller's defaults; Save writes them back only after
// Validate accepts them. The path helpers work on text, so Windows and network forms are
// understood the same way on every system, and both the settings and the attachment look-up build
// on them. SaveShareLogin and LoadShareLogin are mirror images around platform protection and
// Base64, while connectShare makes the sign-in and explainConnect turns its result code into a
// sentence.
const std::vector<std::string> kDefaultTypes = {"pdf", "jpg", "jpeg", "png", "xlsx", "xls", "docx", "csv", "txt"};

std::function<uint32_t(const std::string& root)> driveType = [](const std::string& root) {
  return platform::DriveType(root);
};

namespace {

// Needs both a server and a share: \\NAS\Drop and \\NAS\Drop\In match, \\NAS alone does not. The
// pattern is compiled once, on first use.
const RE2& uncPattern() {
  static const RE2 re(R"(^\\\\[^\\/:*?"<>|]+\\[^\\/:*?"<>|]+(\\.*)?$)");
  return re;
}

// The whole text must be a number: "30" and "+30" give 30, while "30s", an empty text or a value
// beyond 64 bits gives nullopt, and Load then keeps what it had.
std::optional<int64_t> atoi(std::string_view s) {
  std::string_view t = s;
  // from_chars does not accept a leading plus sign.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

// Only backslashes count. A text that may use slashes has to be converted first, as candidates
// does.
bool isNetPath(std::string_view p) { return p.size() >= 2 && p[0] == '\\' && p[1] == '\\'; }

// Tests only the letter and the colon, so C: and C:x pass as well; callers that need a full path
// also check for the separator at index 2.
bool hasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// Textual cleaning: repeated separators and "." go, ".." takes the element before
// it, no trailing separator. Windows forms (drive letters, \\SERVER\Share, any
// backslash) come out with backslashes, POSIX forms with slashes.
std::string cleanPath(std::string_view path) {
  std::string p(path);
  bool windows = hasDrive(p) || p.find('\\') != std::string::npos;
  char sep = windows ? '\\' : '/';
  if (windows) {
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
  }
  std::string volume;
  bool rooted = false;
  size_t i = 0;
  if (windows && isNetPath(p)) {
    // \\server\share is the volume; it never loses elements to "..".
    size_t s1 = p.find('\\', 2);
    // For \\NAS\Drop\a\..\..\x the separators are found at 5 and 10. The volume is \\NAS\Drop,
    // only \a\..\..\x is cleaned, and the result is \\NAS\Drop\x.
    size_t s2 = s1 == std::string::npos ? std::string::npos : p.find('\\', s1 + 1);
    volume = p.substr(0, s2);
    i = s2 == std::string::npos ? p.size() : s2;
    rooted = true;
  } else if (windows && hasDrive(p)) {
    volume = p.substr(0, 2);
    i = 2;
    // C:\x is rooted but C:x is relative to the drive's current folder, and cleaning must not turn
    // one into the other.
    rooted = i < p.size() && p[i] == '\\';
  } else {
    rooted = !p.empty() && p[0] == sep;
  }
  std::string body = base::CleanElements(std::string_view(p).substr(i), sep, rooted);
  if (!volume.empty() && (body == "." || (isNetPath(volume) && body == "\\"))) return volume;
  return volume + body;
}

std::string lastElement(std::string_view path) { return base::BaseName(cleanPath(path)); }

std::string Config::shareName() const { return ShareName.empty() ? lastElement(Dir) : ShareName; }

std::string Config::folder(std::string_view name) const {
  // Joined as text, since fs::path on a POSIX system would not see the backslashes as separators.
  if (isNetPath(Dir)) return cleanPath(Dir + "\\" + std::string(name));
  return base::PathText((base::U8Path(Dir) / base::U8Path(name)).lexically_normal());
}

std::string Config::inboxDir() const { return folder("inbox"); }

// Mapped network drives belong to a user's sign-in session, so a service does not see them. A path
// without a drive letter is not queried and passes.
bool serviceCanUse(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    uint32_t t = driveType(std::string(path.substr(0, 2)) + "\\");
    if (t == platform::kDriveNoRootDir || t == platform::kDriveRemote) return false;
  }
  return true;
}

std::optional<std::string> shareRoot(std::string_view path) {
  std::string c = cleanPath(path);
  // The match guarantees a separator after the server name, so s1 is valid below. s2 is npos for a
  // bare share, and substr then returns all of it.
  if (!isNetPath(c) || !RE2::FullMatch(c, uncPattern())) return std::nullopt;
  size_t s1 = c.find('\\', 2);
  size_t s2 = c.find('\\', s1 + 1);
  return c.substr(0, s2);
}

// Returns the first problem found, and an empty error when there is none. Dir is trimmed only for
// the checks; Save trims and cleans it again for storage.
base::Error Config::Validate() const {
  const std::string full = "the drop folder must be a full path such as C:\\VelqorDrop or \\\\SERVER\\VelqorDrop";
  std::string dir(base::TrimSpace(Dir));
  if (dir.empty()) return base::Error(full);
  if (isNetPath(dir)) {
    if (!RE2::FullMatch(cleanPath(dir), uncPattern())) {
      return base::Error("a network drop folder must look like \\\\SERVER\\Share or \\\\SERVER\\Share\\Folder");
    }
    // A form this system has no folders of is refused when it is set, not first at
    // the scan after it was saved.
    if (auto err = foreignFolder(dir)) return err;
  } else {
    // C: and C:drop are refused because they depend on the drive's current folder; a separator
    // must follow the colon.
    bool abs = (hasDrive(dir) && dir.size() >= 3 && (dir[2] == '\\' || dir[2] == '/')) ||
               (!hasDrive(dir) && base::U8Path(dir).is_absolute());  // this system's own full paths
    if (!abs) return base::Error(full);
    if (auto err = foreignFolder(dir)) return err;
    if (!serviceCanUse(dir)) {
      return base::Error("the Velqor service cannot see drive " + dir.substr(0, 2) +
                         ". For a network folder or NAS type its network path, such as \\\\NAS\\Share\\Folder");
    }
  }
  // The sentence spells out kMinInterval and kMaxInterval as 5 and 600, so it has to change with
  // them.
  if (Interval < kMinInterval || Interval > kMaxInterval) {
    return base::Error("the scan interval must be between 5 and 600 seconds");
  }
  if (DoneDays < 1 || DoneDays > 3650 || FailedDays < 1 || FailedDays > 3650) {
    return base::Error("keep days must be between 1 and 3650");
  }
  if (Types.empty()) return base::Error("at least one attachment type must be allowed");
  for (auto& t : Types) {
    // typeAllowed compares with the extension after its dot, so an entry such as .pdf would never
    // match.
    if (t.empty() || t.find_first_of(". \\/") != std::string::npos) {
      return base::Error(base::Quote(t) + " is not a file type; write it like pdf");
    }
  }
  return {};
}

// Works in three steps whose order matters: zero fields get defaults, stored keys replace them,
// and the interval is clamped last. The size limit and the two waits have no key here, so they
// come from the caller or the defaults alone.
Config Load(const base::Context& ctx, store::DB& db, Config c) {
  if (c.Interval == base::Duration{}) c.Interval = 30s;
  if (c.DoneDays == 0) c.DoneDays = 10;
  if (c.FailedDays == 0) c.FailedDays = 30;
  if (c.Types.empty()) c.Types = kDefaultTypes;
  // Zero becomes 104857600 bytes, so passing 0 does not switch off the limit in Resolve.
  if (c.MaxFileBytes == 0) c.MaxFileBytes = 100LL * 1024 * 1024;
  if (c.ISD.empty()) c.ISD = "91";
  if (c.AttachWait == base::Duration{}) c.AttachWait = 120s;
  if (c.StableWait == base::Duration{}) c.StableWait = 300ms;
  // A failed read and a key that was never stored look the same here: both leave the field as it
  // is.
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto v = db.GetSetting(ctx, key);
    if (!v) return std::nullopt;
    return *v;
  };
  // Any stored value other than "1" turns the folder off; only a missing one leaves the default.
  if (auto v = get("drop_enabled")) c.Enabled = *v == "1";
  if (auto v = get("drop_dir"); v && !v->empty()) c.Dir = *v;
  // Unlike drop_dir, an empty value is taken over, because an empty ShareName means the last
  // element of Dir.
  if (auto v = get("drop_share")) c.ShareName = *v;
  if (auto v = get("drop_interval_s")) {
    if (auto n = atoi(*v)) c.Interval = std::chrono::seconds(*n);
  }
  if (auto v = get("drop_done_days")) {
    if (auto n = atoi(*v)) c.DoneDays = static_cast<int>(*n);
  }
  if (auto v = get("drop_failed_days")) {
    if (auto n = atoi(*v)) c.FailedDays = static_cast<int>(*n);
  }
  if (auto v = get("drop_types"); v && !v->empty()) {
    // The stored list replaces the defaults instead of adding to them.
    c.Types.clear();
    for (std::string_view t : base::Split(*v, ',')) c.Types.emplace_back(t);
  }
  if (auto v = get("default_isd"); v && !v->empty()) c.ISD = *v;
  // Clamping after the stored value is read covers that too: a stored 2 becomes 5 seconds and 900
  // becomes 600.
  if (c.Interval < kMinInterval) c.Interval = kMinInterval;
  if (c.Interval > kMaxInterval) c.Interval = kMaxInterval;
  return c;
}

base::Status Save(const base::Context& ctx, store::DB& db, const Config& c) {
  // Checked before the first write, so refused settings leave the stored ones untouched.
  if (auto err = c.Validate()) return base::Fail(err);
  std::string types;
  for (size_t i = 0; i < c.Types.size(); i++) types += (i ? "," : "") + c.Types[i];
  // These are the keys Load reads, and both lists must agree. The interval is stored in whole
  // seconds, so 7.5 s is written as 7.
  const std::pair<const char*, std::string> rows[] = {
      {"drop_enabled", c.Enabled ? "1" : "0"},
      {"drop_dir", cleanPath(base::TrimSpace(c.Dir))},
      {"drop_share", std::string(base::TrimSpace(c.ShareName))},
      {"drop_interval_s", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.Interval).count())},
      {"drop_done_days", std::to_string(c.DoneDays)},
      {"drop_failed_days", std::to_string(c.FailedDays)},
      {"drop_types", types},
  };
  for (auto& [k, v] : rows) {
    if (auto r = db.SetSetting(ctx, k, v); !r) return r;
  }
  return base::Ok();
}

// The user name is returned even when no password can be had. Found turns true only after the
// stored text was decoded and unprotected, so callers can tell a missing password from a usable
// one.
ShareLogin LoadShareLogin(const base::Context& ctx, store::DB& db) {
  ShareLogin l;
  if (auto u = db.GetSetting(ctx, "drop_share_user"); u && *u) l.User = **u;
  auto p = db.GetSetting(ctx, "drop_share_pass");
  if (!p || !*p || (*p)->empty()) return l;
  auto raw = base::Base64Decode(**p);
  if (!raw) return l;
  auto plain = platform::Unprotect(*raw);
  if (!plain) return l;
  l.Password = *plain;
  l.Found = true;
  return l;
}

base::Status SaveShareLogin(const base::Context& ctx, store::DB& db, std::string_view user_in,
                            std::string_view password, bool clear) {
  std::string user(base::TrimSpace(user_in));
  auto bad = [](std::string_view s) {
    // The explicit length 3 is needed: without it the view would end at the NUL, and that
    // character would not be searched for.
    return s.size() > 256 || s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  if (bad(user) || bad(password)) return base::Fail("the network user name or password is not valid");
  if (auto r = db.SetSetting(ctx, "drop_share_user", user); !r) return r;
  // Without a user a password has no use, so an empty name clears it just as the flag does.
  if (clear || user.empty()) return db.SetSetting(ctx, "drop_share_pass", "");
  // An empty password means "unchanged", so the user name can be saved without typing the password
  // again.
  if (password.empty()) return base::Ok();
  auto sealed = platform::Protect(password);
  if (!sealed) return base::Fail("the password could not be stored safely: " + sealed.error().What());
  // The protected bytes are binary; Base64 makes them text for the settings store, and
  // LoadShareLogin undoes both steps in reverse.
  return db.SetSetting(ctx, "drop_share_pass", base::Base64Encode(*sealed));
}

// Codes with the same remedy share a sentence. An unlisted one keeps its number in the text, so
// code 64 ends in "(Windows error 64)". Zero means success and is handled by connectShare before
// it gets here.
base::Error explainConnect(uint32_t code, std::string_view root_v) {
  std::string root(root_v);
  switch (code) {
    case 5:
      return base::Error("That account is not allowed to use " + root +
                         ". Give it full control of the folder on the file server.");
    case 53:
    case 67:
      return base::Error("The network folder " + root + " was not found. Check the server name and the share name.");
    case 86:
    case 1326:
    case 2202:
      return base::Error("Windows refused the user name or password for " + root + ".");
    case 1311:
      return base::Error("This PC cannot reach a domain controller to check the account.");
    case 1327:
    case 1331:
      return base::Error("That account is disabled or may not sign in from this PC.");
    case 1330:
      return base::Error("The password of that account has expired.");
    case 1909:
      return base::Error("That account is locked out. Ask your administrator to unlock it.");
    case 1222:
      return base::Error("This PC has no network connection, so " + root +
                         " cannot be reached. Check the network cable or Wi-Fi and try again.");
    default:
      return base::Error("Could not connect to " + root + " (Windows error " + std::to_string(code) + ").");
  }
}

// Signs in to a share root; a second try after dropping a connection made with
// other credentials.
base::Error connectShare(const std::string& root, const std::string& user, const std::string& password) {
  // Two kinds of failure are kept apart: r is an error when the call itself failed, otherwise it
  // holds the Windows result code.
  auto r = platform::AddConnection(root, user, password);
  if (!r) return r.error();
  // Windows refuses a second set of credentials for a server that already has a session, so the
  // old connection is dropped and the sign-in tried once more. The result of the drop is ignored,
  // since the second try decides.
  if (*r == platform::kErrorSessionCredentialConflict || *r == platform::kErrorAlreadyAssigned) {
    (void)platform::CancelConnection(root);
    r = platform::AddConnection(root, user, password);
    if (!r) return r.error();
  }
  if (*r == 0) return {};
  return explainConnect(*r, root);
}

std::string uncPath(std::string_view share) {
  // Where the system reaches no folder by network path, there is none to tell the
  // Tally PCs to type.
  if (!platform::NetworkFolders()) return "";
  std::string host = platform::HostName();
  if (host.empty() || share.empty()) return "";
  // A host tally-pc with share Drop gives \\TALLY-PC\Drop.
  return "\\\\" + base::ToUpperASCII(host) + "\\" + std::string(share);
}

}  // namespace velqor::drop
