/*
 * Serves the campaign pages over HTTP: it checks a CSV of numbers, receives a file to send along,
 * starts, lists and stops campaigns, and clears leftovers of interrupted work. An upload is
 * written to a folder with a partial suffix and renamed once whole; a start renames that folder to
 * the campaign's id and then stores the rows in the database. RecoverCampaigns relies on this
 * order to tell unfinished folders from live ones. Handlers take an Env and a Body and return an
 * Answer, so they do not depend on the server's types; AddRoutes makes the connection.
 */
#include "internal/campaign/endpoints.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomicfile.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "base/ulid.h"
#include "internal/api/reply.h"
#include "internal/api/routes.h"
#include "internal/campaign/multipart.h"
#include "internal/platform/file.h"
#include "internal/platform/paths.h"
#include "internal/safety/safety.h"
#include "internal/store/store.h"

namespace velqor::campaign {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// readCSV returns this in place of the body source's own error, so that listProblem can pick the
// 413 answer without knowing where the body came from.
const base::Error ErrBodyTooLarge("request body too large");

namespace {

constexpr char kSample[] = "country_code,number\r\n91,9876543210\r\n+91,98250 12345\r\n91,98-2501-2346\r\n";

// An object whose members come out in alphabetical order, like the API's maps.
ojson Sorted(std::vector<std::pair<std::string, ojson>> fields) {
  // ordered_json keeps the order of insertion, so the pairs are sorted before they go in. A nested
  // object is in order only if it was built by Sorted too.
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ojson o = ojson::object();
  for (auto& [k, v] : fields) o[k] = std::move(v);
  return o;
}

Answer Refuse(int status, std::string_view code, std::string_view message) {
  return {status, Sorted({{"code", std::string(code)}, {"message", std::string(message)}, {"success", false}})};
}

// The cause is never shown.
Answer Internal() { return Refuse(500, "internal", "internal error"); }

// Counts characters, not bytes, by decoding one after another. The loop relies on DecodeRune
// setting len to at least 1; a zero would keep it from ending.
size_t Runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    base::DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

// The byte length of the first n characters of s.
size_t PrefixBytes(std::string_view s, size_t n) {
  // The result falls between two characters, so a cut there does not split one: for "é1" and n = 1
  // it is 2, as é takes two bytes. A text shorter than n gives its whole size.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    base::DecodeRune(s, i, len);
    i += len;
  }
  return i;
}

std::string FileTypeMessage() {
  std::string m = "This type of file cannot be sent. Allowed: ";
  for (size_t i = 0; i < kFileTypes.size(); ++i) {
    if (i) m += ", ";
    m += kFileTypes[i];
  }
  return m + ".";
}

ojson FileTypes() {
  ojson a = ojson::array();
  for (auto t : kFileTypes) a.push_back(std::string(t));
  return a;
}

// Zero or a negative limit counts as not set and gives the default.
int64_t MaxBytes(const Env& env) { return env.max_file_bytes > 0 ? env.max_file_bytes : kDefaultMaxFileBytes; }

// The predicate may be unset, as in a Body made by Body::Text; then no error counts as too large.
bool TooLarge(const Body& body, const base::Error& err) { return body.too_large && body.too_large(err); }

std::map<std::string, store::Profile> Table(const std::vector<store::Profile>& numbers) {
  std::map<std::string, store::Profile> t;
  for (const auto& p : numbers) t[p.ID] = p;
  return t;
}

// The extension of the last element of a name or path, dot included; "" when none.
std::string Extension(std::string_view name) {
  // Only the part from the last dot counts: "a.tar.gz" gives ".gz", and a name ending in a dot
  // gives ".".
  std::string last = base::BaseName(name);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? "" : last.substr(dot);
}

// The file must resolve, through every link, to a regular file inside the campaigns
// folder and be at most limit bytes.
base::Result<std::string> CheckInside(const fs::path& file, const fs::path& campaigns, int64_t limit) {
  // Each refusal carries the same text, so a caller cannot tell a missing file from one outside
  // the folder or one over the limit.
  std::error_code ec;
  // Both paths are resolved before they are compared. If the campaigns folder were itself reached
  // through a link, comparing it unresolved would make its own files look outside it.
  fs::path root = fs::canonical(campaigns, ec);
  if (ec) return base::Fail("not allowed");
  fs::path resolved = fs::canonical(file, ec);
  if (ec) return base::Fail("not allowed");
  if (resolved == root || !platform::Within(resolved, root)) return base::Fail("not allowed");
  std::string r = base::PathText(resolved);
  auto st = fs::status(resolved, ec);
  if (ec || !fs::is_regular_file(st)) return base::Fail("not allowed");
  auto size = fs::file_size(resolved, ec);
  if (ec || static_cast<int64_t>(size) > limit) return base::Fail("not allowed");
  return r;
}

// Ids of uploads and campaigns: 26 digits and capital letters.
bool IsID(std::string_view id) {
  // Callers append an id to a folder name or match folder names with it; this shape leaves no room
  // for separators or dots.
  if (id.size() != 26) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

// A start key as the page makes it: 1 to 64 letters, digits, "-" or "_".
bool ValidStartKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
  });
}

// Starts run one at a time: two starts with one key (a double click, a retry while
// the first is still running) must not both find it unused, and two starts with one
// upload must not race for its folder.
base::Mutex& StartLock() {
  static base::Mutex mu;
  return mu;
}

// Lets the caller break off at a named step. The handlers then return at once without cleaning up,
// leaving disk and database as a stop of the process at that point would.
bool Interrupted(const Env& env, std::string_view step) { return env.interrupt && env.interrupt(step); }

using base::Member;

// Members absent from the request keep these defaults, so a request that does not mention
// permission counts as not confirmed.
struct StartRequest {
  std::string ProfileID;
  std::string Text;
  std::string UploadID;
  std::string CSV;
  bool ConfirmPermission = false;
  std::string StartKey;
};

// The texts are moved out of the decoded value, so the CSV is not held twice.
bool DecodeStart(nlohmann::json& v, StartRequest& out) {
  // A body of plain null is read as a request with nothing filled in; campaignStart then refuses
  // it for the missing permission.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  // An absent or null member leaves the field empty and is no error; a member of another type,
  // such as a number, fails the whole request.
  auto text = [&](std::string_view key, std::string& field) {
    nlohmann::json* m = const_cast<nlohmann::json*>(Member(v, key));
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    field = std::move(m->get_ref<std::string&>());
    return true;
  };
  if (!text("profile_id", out.ProfileID) || !text("text", out.Text) || !text("upload_id", out.UploadID) ||
      !text("csv", out.CSV) || !text("start_key", out.StartKey)) {
    return false;
  }
  if (const nlohmann::json* m = Member(v, "confirm_permission"); m && !m->is_null()) {
    if (!m->is_boolean()) return false;
    out.ConfirmPermission = m->get<bool>();
  }
  return true;
}

std::string ReplaceCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", a lone CR stays, and "\r\r\n"
  // becomes "\r\n".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

Body Body::Text(std::string content_type, std::string data) {
  Body b;
  b.content_type = std::move(content_type);
  // The closure must be copyable to fit in a std::function; through the shared pointer, copies of
  // the Body use one text. Reading again gives the same text again.
  auto shared = std::make_shared<std::string>(std::move(data));
  b.read = [shared](const std::function<bool(std::string_view)>& sink) -> base::Status {
    // The text goes to the sink as one chunk. With an empty text the sink is not called and the
    // read succeeds; a sink that returns false turns the read into an error.
    if (!shared->empty() && !sink(*shared)) return base::Fail("request body reading stopped");
    return base::Ok();
  };
  return b;
}

fs::path campaignsDir(const std::string& data_dir) {
  std::error_code ec;
  // The folder need not exist yet. lexically_normal works on the text of the path alone, so links
  // in it stay unresolved until CheckInside.
  fs::path p = fs::absolute(base::U8Path(data_dir) / kCampaignsFolder, ec);
  if (ec) p = base::U8Path(data_dir) / kCampaignsFolder;
  return p.lexically_normal();
}

// ---- views

ojson listView(const List& list) {
  ojson problems = ojson::array();
  for (const auto& p : list.Problems) problems.push_back(ToJSON(p));
  std::vector<std::pair<std::string, ojson>> f = {
      {"rows", list.Rows},        {"valid", list.Valid}, {"duplicates", list.Duplicates},  {"invalid", list.Invalid},
      {"too_many", list.TooMany}, {"max", kMaxNumbers},  {"problems", std::move(problems)}};
  // The message is present only when there are too many numbers.
  if (list.TooMany) f.emplace_back("message", TooManyMessage(list.Valid));
  return Sorted(std::move(f));
}

ojson campaignView(const std::map<std::string, store::Profile>& numbers, const store::Campaign& c) {
  std::string start = c.Text;
  // The limit is in characters and the ellipsis comes on top, so a shortened start has
  // kMaxTextStart + 1 characters.
  if (Runes(start) > kMaxTextStart) start = start.substr(0, PrefixBytes(start, kMaxTextStart)) + "\u2026";
  std::vector<std::pair<std::string, ojson>> f = {
      {"id", c.ID},
      {"created_at", base::FormatRFC3339(c.CreatedAt)},
      {"profile_id", c.ProfileID},
      {"text", c.Text},
      {"text_start", start},
      {"file_name", c.FileName},
      {"total", c.Total},
      {"sent", c.Sent},
      {"failed", c.Failed},
      {"waiting", c.Waiting},
      {"cancelled", c.Cancelled},
      {"status", c.Status},
  };
  // A campaign can outlive the number it was sent from. Its label and phone are then empty
  // strings, not absent, and "removed" marks the case.
  auto it = numbers.find(c.ProfileID);
  if (it != numbers.end()) {
    f.emplace_back("label", it->second.Label);
    f.emplace_back("phone", it->second.WAPhone);
  } else {
    f.emplace_back("label", "");
    f.emplace_back("phone", "");
    f.emplace_back("removed", true);
  }
  if (!base::IsZero(c.StoppedAt)) f.emplace_back("stopped_at", base::FormatRFC3339(c.StoppedAt));
  return Sorted(std::move(f));
}

// ---- names and folders

std::string campaignFileName(std::string_view raw) {
  // Invalid bytes are replaced first, so the later steps work on whole characters. A name made of
  // separators alone is cleared by the next step, as npos + 1 is 0.
  std::string name = base::ToValidUTF8(raw);
  // A folder's path with a trailing separator still names the folder.
  name.erase(name.find_last_not_of("/\\") + 1);
  name = base::FileName(name);

  for (char& c : name) {
    // Without the cast, bytes of non-ASCII letters could be negative where char is signed, pass
    // the test below 0x20 and turn into underscores.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  // Trims spaces and dots at both ends, since Windows does not keep them at the end of a name:
  // "report?.pdf ." is "report_.pdf" by now. ".pdf" becomes "pdf", which has no extension, so
  // allowedType refuses it.
  size_t b = name.find_first_not_of(" .");
  if (b == std::string::npos) return "";
  size_t e = name.find_last_not_of(" .");
  name = name.substr(b, e - b + 1);

  std::string ext = Extension(name);
  // Windows reserves these device names in either case and also with an extension, so "con.pdf" is
  // stored as "_con.pdf".
  std::string stem = base::ToUpperASCII(name.substr(0, name.size() - ext.size()));
  static const char* const kReserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (const char* r : kReserved) {
    if (stem == r) {
      name.insert(0, "_");
      break;
    }
  }
  size_t runes = Runes(name);
  // Measured after the underscore was added. The cut is taken from the stem so that the extension
  // survives: with ".pdf" the stem keeps kMaxFileName - 4 characters. An extension that alone
  // exceeds the limit leaves no usable name.
  if (runes > kMaxFileName) {
    size_t ext_runes = Runes(ext);
    if (ext_runes > kMaxFileName) return "";
    std::string head = name.substr(0, name.size() - ext.size());
    name = head.substr(0, PrefixBytes(head, kMaxFileName - ext_runes)) + ext;
  }
  return name;
}

bool allowedType(std::string_view name) {
  std::string ext = Extension(name);
  if (ext.empty()) return false;
  // The name is lowered before the lookup, so "A.PDF" matches "pdf"; entries of kFileTypes must
  // therefore be in lower case. The content of the file plays no part here.
  std::string t = base::ToLowerASCII(ext.substr(1));
  return std::find(kFileTypes.begin(), kFileTypes.end(), t) != kFileTypes.end();
}

void pruneUploads(const fs::path& campaigns, base::Time now) {
  std::error_code ec;
  fs::directory_iterator it(campaigns, ec);
  if (ec) return;
  // Folders are collected first and removed after the loop, so the directory does not change under
  // the iterator. An entry that cannot be examined or removed is passed over without an error.
  std::vector<fs::path> old;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (base::PathText(p.filename()).rfind(kUploadPrefix, 0) != 0) continue;
    std::error_code e2;
    // symlink_status looks at the entry itself, so a link to a folder is not taken for an upload
    // folder.
    auto st = fs::symlink_status(p, e2);
    if (e2 || !fs::is_directory(st)) continue;
    auto mtime = fs::last_write_time(p, e2);
    if (e2) continue;
    // File times are on the file clock, which may count from another epoch than the system clock,
    // so they are converted before being compared with now.
    auto at = std::chrono::time_point_cast<base::Time::duration>(std::chrono::file_clock::to_sys(mtime));
    if (now - at > kUploadLifetime) old.push_back(p);
  }
  for (const auto& p : old) {
    std::error_code e3;
    fs::remove_all(p, e3);
  }
}

base::Result<std::pair<fs::path, std::string>> uploadedFile(const std::string& data_dir, int64_t max_file_bytes,
                                                            const std::string& upload_id) {
  // An upload still being received has a partial suffix on its folder, which no valid id can
  // spell, so a start cannot pick up half a file.
  if (data_dir.empty() || !IsID(upload_id)) return base::Fail("bad id");
  fs::path campaigns = campaignsDir(data_dir);
  fs::path folder = campaigns / base::U8Path(kUploadPrefix + upload_id);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::Fail("missing");
  int n = 0;
  fs::path file;
  bool regular = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail("missing");
    ++n;
    file = it->path();
    std::error_code e2;
    // The entry itself must be a regular file; a link to one does not count.
    regular = fs::is_regular_file(fs::symlink_status(file, e2)) && !e2;
  }
  // A failed increment makes the iterator equal to the end, so the loop can finish without seeing
  // the error; ec is looked at again here. The folder must hold exactly one entry, otherwise it
  // would be unclear which file to send.
  if (ec || n != 1 || !regular) return base::Fail("missing");
  auto resolved = CheckInside(file, campaigns, max_file_bytes > 0 ? max_file_bytes : kDefaultMaxFileBytes);
  if (!resolved || !allowedType(*resolved)) return base::Fail("not allowed");
  return std::make_pair(folder, *resolved);
}

// ---- check

base::Result<std::string> readCSV(const Body& body) {
  // Accepts the CSV either as the plain body or as the "file" part of a form. For the plain body
  // the sink takes each chunk, so an error there comes from the source.
  std::string type;
  std::map<std::string, std::string> params;
  ParseMediaType(body.content_type, type, params);
  if (type != "multipart/form-data") {
    std::string data;
    auto st = body.read([&](std::string_view chunk) {
      data.append(chunk);
      return true;
    });
    if (!st) return base::Fail(TooLarge(body, st.error()) ? ErrBodyTooLarge : st.error());
    return data;
  }

  auto form = FormReader::Open(body.content_type);
  if (!form) return base::Fail(form.error());
  bool found = false, ended = false, stopped = false;
  std::string data;
  form->OnPart = [&](const FormReader::Part& p) {
    if (p.name != "file") return FormReader::Take::Skip;
    found = true;
    return FormReader::Take::Data;
  };
  form->OnData = [&](std::string_view d) {
    data.append(d);
    return true;
  };
  form->OnPartEnd = [&] {
    ended = true;
    // Nothing after the file part is needed, so reading is stopped here.
    return false;
  };
  auto st = body.read([&](std::string_view chunk) {
    if (form->Feed(chunk)) return true;
    stopped = true;
    return false;
  });
  // Finish is for a body that was read to its end; after a stop, the rest of the form was left
  // unread on purpose.
  if (st && !stopped) form->Finish();
  // This test comes before the ones on st: stopping after the file part makes the body's read
  // report a failure although the CSV is complete.
  if (ended) return data;
  // Tested before "no file was sent", because a body over the limit may end before its file part
  // was reached.
  if (!st && !stopped && TooLarge(body, st.error())) return base::Fail(ErrBodyTooLarge);
  if (!found) return base::Fail("no file was sent");
  if (!st && !stopped) return base::Fail(st.error());
  return base::Fail(form->Err().empty() ? std::string("unexpected EOF") : form->Err());
}

// Apart from the size case, the error's own text goes to the user, so errors of Parse and readCSV
// have to be readable as they are.
Answer listProblem(const base::Error& err) {
  if (err.Is(ErrBodyTooLarge)) return Refuse(413, "too_large", "The CSV file is too large (1 MB at most).");
  return Refuse(400, "invalid_csv", err.What());
}

Download campaignSample() {
  return {"text/csv; charset=utf-8", "attachment; filename=campaign-numbers-sample.csv", kSample};
}

Answer campaignCheck(const Env& env, const Body& body) {
  auto data = readCSV(body);
  if (!data) return listProblem(data.error());
  // Nothing is kept from a check: campaignStart gets the CSV text again and parses it anew.
  auto list = Parse(*data, env.default_isd);
  if (!list) return listProblem(list.error());
  return {200, Sorted({{"list", listView(*list)}, {"success", true}})};
}

// ---- upload

namespace {

// One campaign upload being received: where its file goes and what became of it.
struct upload {
  fs::path campaigns;
  std::optional<Answer> refusal;  // decided while the body was being read
  // stopped records that the form ended the reading; the read error that follows is then a result
  // of that stop and must not be taken for a broken connection.
  bool found = false, ended = false, too_big = false, write_failed = false, stopped = false;
  bool made_campaigns = false;
  int64_t size = 0;
  std::string stored, id;
  // Stays empty until this upload has created its folder, so cleanup does not remove one that it
  // did not make.
  fs::path folder;
  std::FILE* out = nullptr;

  // Leaves nothing of a failed upload: its folder, and the campaigns folder when this
  // upload made it and nothing else is in it.
  void cleanup() {
    std::error_code ec;
    // The file is closed before its folder is removed, as Windows may refuse to delete an open
    // file.
    if (out) {
      std::fclose(out);
      out = nullptr;
    }
    if (!folder.empty()) fs::remove_all(folder, ec);
    if (made_campaigns) fs::remove(campaigns, ec);  // only when empty
  }

  // At the file part: checks its name and opens the upload's own folder and file.
  FormReader::Take open(const Env& env, const FormReader::Part& p) {
    // A return of Stop always has refusal set, and whatever was created is gone by then;
    // campaignUpload answers with the refusal before it touches out.
    found = true;
    stored = campaignFileName(p.file_name);
    if (stored.empty() || !allowedType(stored)) {
      refusal = Refuse(400, "file_type", FileTypeMessage());
      return FormReader::Take::Stop;
    }
    pruneUploads(campaigns, env.now);
    std::error_code ec;
    if (!fs::is_directory(campaigns, ec)) {
      // The result is true only when this call made the folder, which is what lets cleanup remove
      // it later.
      made_campaigns = fs::create_directories(campaigns, ec);
      if (ec) {
        made_campaigns = false;
        refusal = Internal();
        return FormReader::Take::Stop;
      }
      (void)platform::KeepPrivate(campaigns);
    }
    id = base::NewULID();
    fs::path dir = campaigns / base::U8Path(kUploadPrefix + id + base::kPartialSuffix);
    // With its parents, in case a failed upload removed an empty campaigns folder
    // just now; a folder that is there already is never reused.
    if (!fs::create_directories(dir, ec) || ec) {
      cleanup();
      refusal = Internal();
      return FormReader::Take::Stop;
    }
    folder = dir;
    // The upload is the business's customer list: its folder and file are the
    // service's alone, with a rights list of their own on Windows.
    // "x": a new file, never one that is there already.
    if (platform::KeepPrivate(folder)) out = base::OpenFile(folder / base::U8Path(stored), "wbx");
    // Covers three failures: the folder could not be made private, the file could not be created,
    // or the file could not be made private. In the first case out is still null.
    if (!out || !platform::KeepPrivate(folder / base::U8Path(stored))) {
      cleanup();
      refusal = Internal();
      return FormReader::Take::Stop;
    }
    return FormReader::Take::Data;
  }
};

}  // namespace

Answer campaignUpload(const Env& env, const Body& body) {
  if (env.data_dir.empty()) return Refuse(501, "not_available", "Files cannot be stored in this build");
  auto form = FormReader::Open(body.content_type);
  if (!form) return Refuse(400, "invalid_request", "Send the file as a form upload");

  const int64_t max = MaxBytes(env);
  upload u;
  u.campaigns = campaignsDir(env.data_dir);
  form->OnPart = [&](const FormReader::Part& p) {
    // A form field called "file" without a file name is no upload and is skipped like other
    // fields.
    if (p.name != "file" || p.file_name.empty()) return FormReader::Take::Skip;
    return u.open(env, p);
  };
  form->OnData = [&](std::string_view d) {
    // Tested before writing, so at most max bytes reach the disk: with max 10 and 8 already
    // written, a chunk of 2 is taken and a chunk of 3 is refused.
    if (u.size + static_cast<int64_t>(d.size()) > max) {
      u.too_big = true;
      return false;
    }
    u.size += static_cast<int64_t>(d.size());
    if (std::fwrite(d.data(), 1, d.size(), u.out) != d.size()) {
      u.write_failed = true;
      return false;
    }
    return true;
  };
  form->OnPartEnd = [&] {
    u.ended = true;
    // Reading ends with the first file, so a second file part is not opened.
    return false;
  };
  auto st = body.read([&](std::string_view chunk) {
    if (form->Feed(chunk)) return true;
    u.stopped = true;
    return false;
  });
  if (st && !u.stopped) form->Finish();

  if (u.refusal) return *u.refusal;
  // A body announced past the limit is refused before any of it is read, so no file
  // part was seen: it is still a file that is too large.
  bool limit = !st && !u.stopped && TooLarge(body, st.error());
  auto too_large = [max] {
    // Whole megabytes, rounded down: a limit of 26214400 bytes is shown as 25 MB.
    return Refuse(413, "file_too_large",
                  "The file is too large. The most is " + std::to_string(max / 1048576) + " MB.");
  };
  if (!u.found && limit) return too_large();
  if (!u.found) return Refuse(400, "invalid_request", "No file was sent");
  // Here a file part was found and not refused, so out is open. Closing writes out buffered data
  // and can fail when the disk is full, so its result counts. It also has to come before the
  // rename below.
  bool close_failed = std::fclose(u.out) != 0;
  u.out = nullptr;
  if (u.too_big || limit) {
    u.cleanup();
    return too_large();
  }
  // Without ended the body broke off inside the file, and what is on disk is only a part of it.
  if (!u.ended || u.write_failed || close_failed) {
    u.cleanup();
    return Refuse(400, "invalid_request", "The file could not be received. Try again.");
  }
  if (u.size == 0) {
    u.cleanup();
    return Refuse(400, "file_empty", "The file is empty.");
  }
  if (Interrupted(env, "upload-received")) return Internal();
  // Whole now: under its own name a start can take it.
  {
    std::error_code ec;
    // Both names lie in the same folder, so the whole upload appears under its final name in one
    // step. If that fails, folder still holds the partial name and cleanup removes it.
    fs::rename(u.folder, u.campaigns / base::U8Path(kUploadPrefix + u.id), ec);
    if (ec) {
      u.cleanup();
      return Internal();
    }
  }
  return {200,
          Sorted({{"success", true}, {"upload", Sorted({{"id", u.id}, {"file_name", u.stored}, {"size", u.size}})}})};
}

// ---- start

namespace {

// The start request from its JSON body; an answer when it cannot be read.
std::optional<Answer> readStart(const Body& body, StartRequest& in) {
  std::string data;
  auto st = body.read([&](std::string_view chunk) {
    data.append(chunk);
    return true;
  });
  if (!st) {
    if (TooLarge(body, st.error())) {
      return Refuse(413, "too_large", "The list of numbers is too large (1 MB at most).");
    }
    return Refuse(400, "invalid_request", "The request is not valid JSON");
  }
  // The JSON parser throws on invalid UTF-8; replacing the bad bytes keeps one stray byte in a CSV
  // from failing the whole request.
  if (!base::ValidUTF8(data)) data = base::ToValidUTF8(data);
  nlohmann::json v;
  {
    // The text is moved into the stream, so a long CSV is not copied once more; data must not be
    // used after this.
    std::istringstream text(std::move(data));
    try {
      text >> v;  // the first JSON value; what follows it is not read
    } catch (const std::exception&) {
      return Refuse(400, "invalid_request", "The request is not valid JSON");
    }
  }
  if (!DecodeStart(v, in)) return Refuse(400, "invalid_request", "The request is not valid JSON");
  return std::nullopt;
}

// The message text as it is sent (empty with a file and no text); an answer when it
// cannot be.
std::optional<Answer> startText(const StartRequest& in, std::string& msg) {
  // Line ends are folded before the length is measured, so a line break counts as one character
  // whichever way the browser sent it.
  msg = ReplaceCRLF(in.Text);
  if (!base::ValidUTF8(msg)) return Refuse(400, "invalid_text", "The message text is not valid text.");
  if (Runes(msg) > static_cast<size_t>(kMaxText)) {
    return Refuse(400, "invalid_text",
                  "The message text is too long (" + std::to_string(kMaxText) + " characters at most).");
  }
  std::string_view trimmed = base::TrimSpace(msg);
  // Looks at the trimmed text, so leading white space does not hide the prefix. The text that is
  // sent keeps its outer white space.
  if (trimmed.rfind("__TEMPLATE__", 0) == 0) {
    return Refuse(400, "invalid_text", "The message text cannot start with __TEMPLATE__.");
  }
  if (trimmed.empty()) {
    if (in.UploadID.empty()) return Refuse(400, "invalid_text", "Type the message text or choose a file.");
    // White space alone beside a file becomes no text at all.
    msg.clear();
  }
  return std::nullopt;
}

// One row per number of the list, all from the campaign's number with its text and file.
std::vector<store::NewItem> campaignItems(const store::Campaign& c, const std::vector<std::string>& numbers) {
  std::vector<store::NewItem> items;
  items.reserve(numbers.size());
  for (const auto& full : numbers) {
    store::NewItem it;
    it.ProfileID = c.ProfileID;
    it.VoucherType = "campaign";
    it.VoucherGUID = c.ID;
    it.Recipient = full;
    // Made of the campaign and the number, so the same number has a different key in another
    // campaign, while a repeat within one campaign would give the same key.
    it.IdemKey = "campaign|" + c.ID + "|" + full;
    // Copied from the campaign, so campaignStart has to set FilePath before it builds the items.
    it.FilePath = c.FilePath;
    it.CaptionRaw = c.Text;
    it.Auto = true;
    items.push_back(std::move(it));
  }
  return items;
}

}  // namespace

Answer campaignStart(const Env& env, const Body& body) {
  StartRequest in;
  if (auto refused = readStart(body, in)) return *refused;
  if (!in.ConfirmPermission) {
    return Refuse(400, "permission_required", "Tick \"I have permission to message these numbers.\" to start.");
  }
  std::string msg;
  if (auto refused = startText(in, msg)) return *refused;
  if (!in.StartKey.empty() && !ValidStartKey(in.StartKey)) {
    return Refuse(400, "invalid_request", "The start key is not valid. Reload the page and check the file again.");
  }
  if (!env.db) return Internal();
  // Taken after the body was read, so a slow sender does not hold up other starts, and held until
  // the answer is made: key lookup, folder move and commit form one unit.
  base::MutexLock starting(StartLock());
  auto number = env.db->ActiveProfile(env.ctx, in.ProfileID);
  if (!number) {
    if (number.error().Is(store::ErrNotFound)) {
      return Refuse(400, "invalid_profile", "Choose the WhatsApp number to send from.");
    }
    return Internal();
  }
  auto list = Parse(in.CSV, env.default_isd);
  if (!list) return listProblem(list.error());
  if (list->TooMany) return Refuse(400, "too_many", TooManyMessage(list->Valid));
  if (list->Valid == 0) return Refuse(400, "no_numbers", "The file has no valid numbers.");

  std::map<std::string, store::Profile> table{{number->ID, *number}};
  // This comes before the upload is looked up: the first start has moved the upload's folder, so a
  // retry would otherwise be told that its file is missing.
  if (!in.StartKey.empty()) {
    // A start whose answer was lost, asked for again: the campaign it made answers.
    auto earlier = env.db->StartedCampaign(env.ctx, in.StartKey);
    if (!earlier) return Internal();
    if (*earlier) {
      const store::Campaign& e = **earlier;
      // The key alone is not enough: number, text, presence of a file and count of numbers must
      // agree too, or the page would be shown a campaign other than the one it asked for.
      if (e.ProfileID != number->ID || e.Text != msg || e.FileName.empty() != in.UploadID.empty() ||
          e.Total != static_cast<int64_t>(list->Numbers.size())) {
        return Refuse(409, "conflict",
                      "This campaign was started already with other settings. Check the CSV file again to start "
                      "a new campaign.");
      }
      return {200, Sorted({{"campaign", campaignView(table, e)}, {"list", listView(*list)}, {"success", true}})};
    }
  }

  store::Campaign c;
  c.ID = base::NewULID();
  c.ProfileID = number->ID;
  c.Text = msg;
  fs::path upload_folder, campaign_folder;
  if (!in.UploadID.empty()) {
    auto file = uploadedFile(env.data_dir, MaxBytes(env), in.UploadID);
    if (!file) return Refuse(400, "file_missing", "The chosen file is no longer there. Choose it again.");
    upload_folder = file->first;
    fs::path resolved = base::U8Path(file->second);
    // The resolved path is campaigns folder, upload folder, file, so two parents up is the
    // campaigns folder. The new folder lies beside the old one, and a rename is enough to move it.
    campaign_folder = resolved.parent_path().parent_path() / base::U8Path(c.ID);
    std::error_code ec;
    // The file goes first, then the rows in one commit: a stop in between leaves a
    // campaign folder without a campaign, which RecoverCampaigns removes at the next
    // start of the service; the rows never point to a file that is not there yet.
    fs::rename(upload_folder, campaign_folder, ec);
    if (ec) return Internal();
    if (Interrupted(env, "start-moved")) return Internal();
    c.FileName = base::PathText(resolved.filename());
    // Built anew from the campaign's folder, since resolved still names the place the file was
    // moved from.
    c.FilePath = base::PathText(campaign_folder / base::U8Path(c.FileName));
  }

  auto started = env.db->StartCampaign(env.ctx, campaignItems(c, list->Numbers), env.now, c, in.StartKey);
  if (!started) {
    if (!campaign_folder.empty()) {
      std::error_code ec;
      // Moving the folder back keeps the upload id valid, so the user can try again without
      // sending the file a second time.
      fs::rename(campaign_folder, upload_folder, ec);
      // A folder named after a campaign that does not exist would never be cleaned
      // up; when it cannot go back, it goes.
      if (ec) fs::remove_all(campaign_folder, ec);
    }
    return Refuse(500, "not_started", "The campaign could not be started and nothing was queued. Try again.");
  }
  if (Interrupted(env, "start-stored")) return Internal();
  return {201, Sorted({{"campaign", campaignView(table, *started)}, {"list", listView(*list)}, {"success", true}})};
}

// ---- recovery

Recovered RecoverCampaigns(const base::Context& ctx, store::DB& db, const std::string& data_dir) {
  // Belongs before uploads and starts are served: it removes partial uploads and campaign folders
  // without a database row, and work in progress looks just the same.
  Recovered out;
  if (data_dir.empty()) return out;
  out.partial_uploads = base::RemovePartials(campaignsDir(data_dir), kUploadPrefix);
  std::error_code ec;
  fs::directory_iterator it(campaignsDir(data_dir), ec);
  if (ec) return out;
  std::vector<fs::path> gone;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!fs::is_directory(it->symlink_status(e2)) || e2) continue;
    std::string name = base::PathText(it->path().filename());
    // Upload folders have a prefix before their id and are longer than 26 characters, so they do
    // not match; pruneUploads removes them by age.
    if (!IsID(name)) continue;
    // Only a missing campaign counts: a database failure removes nothing.
    auto c = db.GetCampaign(ctx, name);
    if (!c && c.error().Is(store::ErrNotFound)) gone.push_back(it->path());
  }
  for (const auto& path : gone) {
    std::error_code e3;
    fs::remove_all(path, e3);
    // Counts only folders that are really gone; one that could not be removed is met again at the
    // next run.
    if (!e3) ++out.unstarted;
  }
  return out;
}

// ---- list and stop

Answer campaignList(const Env& env) {
  if (!env.db) return Internal();
  auto numbers = env.db->ListProfiles(env.ctx);
  if (!numbers) return Internal();
  auto campaigns = env.db->ListCampaigns(env.ctx, 100);
  if (!campaigns) return Internal();
  auto table = Table(*numbers);
  ojson views = ojson::array();
  for (const auto& c : *campaigns) views.push_back(campaignView(table, c));
  ojson nums = ojson::array();
  for (const auto& p : *numbers) {
    // The default stands when there is no safety service or its lookup fails, so one number's
    // settings cannot fail the whole list.
    int64_t cap = kDefaultDailyCap;
    if (env.safety) {
      auto s = env.safety->For(env.ctx, p.ID);
      if (s) cap = s->first.DailyCapFor(p, env.now);
    }
    nums.push_back(
        Sorted({{"id", p.ID}, {"label", p.Label}, {"phone", p.WAPhone}, {"state", p.State}, {"daily_limit", cap}}));
  }
  return {200, Sorted({{"success", true},
                       {"campaigns", std::move(views)},
                       {"numbers", std::move(nums)},
                       {"max_numbers", kMaxNumbers},
                       {"max_text", kMaxText},
                       {"file_types", FileTypes()},
                       {"max_file_bytes", MaxBytes(env)}})};
}

Answer campaignStop(const Env& env, const std::string& id) {
  if (!env.db) return Internal();
  auto c = env.db->StopCampaign(env.ctx, id, env.now);
  if (!c) {
    if (c.error().Is(store::ErrNotFound)) return Refuse(404, "not_found", "campaign not found");
    if (c.error().Is(store::ErrCampaignFinished)) {
      return Refuse(409, "conflict", "This campaign has finished; there is nothing left to stop.");
    }
    return Internal();
  }
  std::map<std::string, store::Profile> table;
  // The campaign is already stopped at this point, so a failure to read the numbers does not turn
  // the answer into an error; the view then has an empty label.
  if (auto numbers = env.db->ListProfiles(env.ctx)) table = Table(*numbers);
  return {200, Sorted({{"campaign", campaignView(table, *c)}, {"success", true}})};
}

void AddRoutes(api::Routes& routes, std::shared_ptr<store::DB> db, std::shared_ptr<safety::Service> safety,
               std::string data_dir) {
  auto body = [](api::Request& req) {
    Body b;
    b.content_type = req.Header("Content-Type");
    // The closure refers to the request and must not outlive the handler call it was made for.
    b.read = [&req](const std::function<bool(std::string_view)>& sink) { return req.ReadBody(sink); };
    b.too_large = [](const base::Error& e) { return e.Is(api::ErrBodyTooLarge); };
    return b;
  };
  // Each route keeps a copy of this closure, and with it a share of the database and the safety
  // service; an Env has plain pointers for one request. The routes object is held by address and
  // must outlive its handlers.
  auto env = [db = std::move(db), safety = std::move(safety), data_dir = std::move(data_dir),
              server = &routes](api::Request& req) {
    Env e;
    e.ctx = req.ctx;
    e.db = db.get();
    e.safety = safety.get();
    e.data_dir = data_dir;
    // Country code, size limit and time are asked for on each request, not when the routes are
    // added.
    e.default_isd = server->DefaultISD(req.ctx);
    e.max_file_bytes = server->MaxFileBytes();
    e.now = server->Now();
    return e;
  };
  auto add = [&](const char* method, const char* path, std::function<Answer(api::Request&)> answer,
                 int64_t limit = api::kRouteBodyLimit) {
    routes.Add(
        method, path,
        [answer = std::move(answer)](api::Request& req, api::Response& res) {
          auto a = answer(req);
          api::writeJSON(res, a.status, a.body);
        },
        limit);
  };
  // Added directly, because add writes its answers as JSON and the sample is a CSV download.
  routes.Add("GET", "/api/campaign/sample", [](api::Request&, api::Response& res) {
    Download d = campaignSample();
    res.status = 200;
    res.Set("Content-Type", d.content_type);
    res.Set("Content-Disposition", d.content_disposition);
    res.body = std::move(d.body);
  });
  add("POST", "/api/campaign/check", [env, body](api::Request& q) { return campaignCheck(env(q), body(q)); });
  // The extra 1048576 bytes leave room for the form's boundaries and headers around a file of
  // exactly the largest size. This body limit is fixed when the route is added.
  add(
      "POST", "/api/campaign/upload", [env, body](api::Request& q) { return campaignUpload(env(q), body(q)); },
      routes.MaxFileBytes() + (1 << 20));
  add("POST", "/api/campaign/start", [env, body](api::Request& q) { return campaignStart(env(q), body(q)); });
  add("GET", "/api/campaign/list", [env](api::Request& q) { return campaignList(env(q)); });
  add("POST", "/api/campaign/{id}/stop", [env](api::Request& q) { return campaignStop(env(q), q.Param("id")); });
}

}  // namespace velqor::campaign
