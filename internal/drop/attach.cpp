// Attachments: finding the file a message names inside inbox, copying it out
// without overwriting, and removing the original once nothing waits for it.
#include <cstdio>
#include <filesystem>

#include "base/charset.h"
#include "base/diskfull.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/drop/drop.h"
#include "internal/drop/internal.h"
#include "internal/platform/drop/drop.h"
#include "internal/platform/paths.h"

namespace velqor::drop {

namespace fs = std::filesystem;

// Turns an attachment name from a message into a file inside inbox, copies that file out and
// deletes the original once it is no longer wanted. candidates derives paths from the text, locate
// picks the first that resolves to a regular file under inbox, and Resolve adds the size and type
// checks. copyInto records the source's size and time in a Taken, which Service::release compares
// again before removing the source. release also asks namedByWaiting what the messages still in
// inbox name, so a message must have left inbox before its own files can go.
const base::Error ErrAttachmentNotFound("attachment not found");
const base::Error ErrAttachmentTooLarge("attachment is too large to send on WhatsApp");
const base::Error ErrAttachmentTypeNotAllowed("attachment type is not allowed");
const base::Error ErrDropDiskFull("the disk holding the drop folder is full: free space on it");

namespace {

// Empty elements are kept, so two backslashes in a row give an empty string between them. An empty
// text gives one empty element, so the result is never an empty vector.
std::vector<std::string> splitBackslash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t k = s.find('\\', start);
    out.emplace_back(s.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start));
    if (k == std::string_view::npos) break;
    start = k + 1;
  }
  return out;
}

// Dir joined with elements, cleaned.
std::string join(const std::string& dir, const std::vector<std::string>& els) {
  // Network paths are joined as text because fs::path treats a backslash as an ordinary character
  // on POSIX systems.
  if (isNetPath(dir)) {
    std::string s = dir;
    for (auto& e : els) s += "\\" + e;
    return cleanPath(s);
  }
  fs::path p = base::U8Path(dir);
  for (auto& e : els) p /= base::U8Path(e);
  return base::PathText(p.lexically_normal());
}

// The epoch of the file clock depends on the standard library, so the time goes through to_sys
// before it is stored as a base::Time.
base::Time fileTime(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

// Follows links, so the answer describes the target. A missing file and a failed query both give
// nullopt; size is filled only for a regular file.
std::optional<FileInfo> statFile(const std::string& path) {
  std::error_code ec;
  const fs::path p = base::U8Path(path);
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  FileInfo fi;
  fi.regular = fs::is_regular_file(st);
  fi.dir = fs::is_directory(st);
  if (fi.regular) {
    fi.size = static_cast<int64_t>(fs::file_size(p, ec));
    // The file can vanish between the status call and this one, so every later query is checked
    // too.
    if (ec) return std::nullopt;
  }
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  fi.mod = fileTime(t);
  return fi;
}

std::string extOf(std::string_view name) {
  size_t k = name.rfind('.');
  return k == std::string_view::npos ? "" : std::string(name.substr(k));
}

bool isMessageFile(std::string_view name) { return base::ToLowerASCII(extOf(name)) == ".json"; }

base::Result<std::string> readMessageFile(const std::string& path) {
  return platform::ReadRegularFile(path, kMaxMessageBytes);
}

// canonical needs an existing path, so nullopt also means that nothing is there; locate relies on
// this to drop candidates that do not exist.
std::optional<std::string> realPath(const std::string& path) {
  std::error_code ec;
  auto p = fs::canonical(base::U8Path(path), ec);
  if (ec) return std::nullopt;
  return base::PathText(p);
}

// Only root is resolved here. The path must already be resolved, as locate passes it, or a link
// inside root could point elsewhere unnoticed.
bool under(const std::string& path, const std::string& root) {
  auto r = realPath(root);
  if (!r) return false;
  return platform::Within(base::U8Path(path), base::U8Path(*r));
}

std::vector<std::string> Config::candidates(std::string_view raw) const {
  std::string name(base::TrimSpace(raw));
  // Strips surrounding quotes, then blanks inside them: "\" a.pdf \"" becomes a.pdf. A name of
  // nothing but quotes finds no other character and ends up empty, which yields no candidates.
  size_t b = name.find_first_not_of('"');
  size_t e = name.find_last_not_of('"');
  name = b == std::string::npos ? "" : std::string(base::TrimSpace(name.substr(b, e - b + 1)));
  if (name.empty()) return {};
  // This system's own absolute form (/srv/...), kept apart from \\SERVER paths.
  const bool posix_abs = name[0] == '/' && !(name.size() > 1 && (name[1] == '/' || name[1] == '\\'));
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  std::vector<std::string> out;
  if (isNetPath(name)) {
    // The backslash required right after the prefix keeps \\SRV\Drop2\a.pdf from passing as a path
    // below \\SRV\Drop.
    if (isNetPath(Dir) && Dir.size() < name.size() && base::EqualFoldASCII(name.substr(0, Dir.size()), Dir) &&
        name[Dir.size()] == '\\') {
      out.push_back(name);
    }
    size_t k = name.find_first_not_of('\\');
    auto els = splitBackslash(k == std::string::npos ? "" : std::string_view(name).substr(k));
    // The server name is not compared, only the share. With Dir D:\Drop and share Drop,
    // \\PC1\drop\inbox\a.pdf splits into PC1, drop, inbox, a.pdf, and the elements from the third
    // on give D:\Drop\inbox\a.pdf.
    if (els.size() >= 3 && base::EqualFoldASCII(els[1], shareName())) {
      out.push_back(join(Dir, std::vector<std::string>(els.begin() + 2, els.end())));
    }
  } else if (hasDrive(name) && name.size() >= 3 && name[2] == '\\') {
    out.push_back(name);
  } else if (posix_abs) {
    // A POSIX absolute path (this system's own form).
    std::string p = name;
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    out.push_back(base::PathText(base::U8Path(p).lexically_normal()));
  } else {
    // A relative name is taken from inbox whether or not it says so: sub/a.pdf and inbox\sub\a.pdf
    // both lead to inbox\sub\a.pdf under Dir.
    std::string rel = cleanPath(name);
    auto els = splitBackslash(rel);
    while (!els.empty() && els.front().empty()) els.erase(els.begin());
    if (!els.empty() && base::EqualFoldASCII(els[0], "inbox")) {
      out.push_back(join(Dir, els));
    } else {
      els.insert(els.begin(), "inbox");
      out.push_back(join(Dir, els));
    }
  }
  // The last resort is the bare file name directly in inbox, so D:\Bills\a.pdf, written with a
  // folder of another PC, still finds inbox\a.pdf.
  std::string base = base::BaseName(name);
  if (!base.empty() && base != "." && base != "..") out.push_back(join(Dir, {"inbox", base}));
  return out;
}

std::optional<std::string> Config::locate(std::string_view name) const {
  std::string inbox = inboxDir();
  for (auto& c : candidates(name)) {
    auto real = realPath(c);
    // A candidate may point anywhere, so the resolved path is tested against inbox. One that falls
    // outside is skipped and the search goes on to the next.
    if (!real || !under(*real, inbox)) continue;
    auto fi = statFile(*real);
    if (fi && fi->regular) return *real;
  }
  return std::nullopt;
}

base::Result<std::string> Config::Resolve(std::string_view name) const {
  auto p = locate(name);
  if (!p) return base::Fail(ErrAttachmentNotFound);
  auto fi = statFile(*p);
  if (!fi) return base::Fail(ErrAttachmentNotFound);
  // A file of exactly MaxFileBytes passes.
  if (MaxFileBytes > 0 && fi->size > MaxFileBytes) return base::Fail(ErrAttachmentTooLarge);
  if (!typeAllowed(*p)) return base::Fail(ErrAttachmentTypeNotAllowed);
  return *p;
}

bool Config::typeAllowed(std::string_view path) const {
  // Only the part after the last dot counts, without regard to case: Bill.v2.PDF is checked as
  // pdf. A name without a dot is refused.
  std::string ext = extOf(base::BaseName(path));
  if (ext.empty()) return false;
  ext = base::ToLowerASCII(ext.substr(1));
  for (auto& t : Types) {
    if (base::ToLowerASCII(t) == ext) return true;
  }
  return false;
}

std::set<std::string> Config::namedByWaiting() const {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(base::U8Path(inboxDir()), ec);
  if (ec) return names;
  std::vector<std::string> entries, kept;
  for (auto& de : it) {
    std::string n = base::PathText(de.path().filename());
    // Every entry name is collected, since a message that cannot be parsed is matched against the
    // whole listing after the loop.
    entries.push_back(n);
    std::error_code ec2;
    if (de.is_directory(ec2) || !isMessageFile(n)) continue;
    // A pipe, link or over-long file protects nothing: it is refused when its turn comes.
    auto read = readMessageFile(base::PathText(de.path()));
    if (!read) continue;
    const std::string& data = *read;
    if (auto m = Parse(data)) {
      // Only the lower-cased base name is kept, the same form release looks up.
      for (auto& a : m->Attachments) names.insert(base::ToLowerASCII(base::BaseName(a)));
    } else {
      kept.push_back(base::ToLowerASCII(base::DecodeWindowsText(data)));
    }
  }
  // For a message that does not parse, any inbox entry whose name occurs somewhere in its text
  // counts as named. Broken JSON mentioning INV-12.pdf thus still holds back inv-12.PDF.
  if (!kept.empty()) {
    for (auto& n : entries) {
      std::string l = base::ToLowerASCII(n);
      for (auto& k : kept) {
        if (k.find(l) != std::string::npos) {
          names.insert(l);
          break;
        }
      }
    }
  }
  return names;
}

std::string stamp(base::Time t) {
  auto p = base::ToLocal(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%03d", p.year, p.month, p.day, p.hour, p.minute, p.second,
                static_cast<int>(p.nanos / 1000000));
  return buf;
}

base::Result<Taken> copyInto(const std::string& source, const std::string& folder, base::Time t, int64_t limit) {
  // Taken before the copy, so a source changed during or after it no longer matches when release
  // compares.
  auto fi = statFile(source);
  if (!fi) return base::Fail("stat " + source + ": no such file or directory");
  const fs::path name = base::U8Path(base::BaseName(source));
  fs::path target = base::U8Path(folder) / name;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as a taken name. After a
  // clash at 10:15:00.250 the subfolder ends in 101500.250, and if that holds the name too, in
  // 101500.251.
  for (int n = 0; fs::exists(fs::symlink_status(target, ec)); n++) {
    target = base::U8Path(folder) / base::U8Path(stamp(t + std::chrono::milliseconds(n))) / name;
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    std::string text = "mkdir " + base::PathText(target.parent_path()) + ": " + ec.message();
    return base::Fail(ec == std::errc::no_space_on_device ? base::DiskFull(std::move(text)) : base::Error(text));
  }
  // Created exclusively, so a file that appeared meanwhile is never replaced; the
  // source is taken only as a plain file, and never past the limit.
  if (auto r = platform::CopyRegularFile(source, base::PathText(target), limit); !r) return base::Fail(r.error());
  (void)platform::SetFileTimes(base::PathText(target), t);
  Taken tk;
  tk.src = source;
  tk.dst = realPath(base::PathText(target)).value_or(base::PathText(target));
  tk.size = fi->size;
  tk.mod = fi->mod;
  return tk;
}

void Service::release(const Config& config, const std::vector<Taken>& list) {
  // namedByWaiting reads the message files in inbox, so it is called once for the whole list and
  // not at all for an empty one.
  if (list.empty()) return;
  auto named = config.namedByWaiting();
  for (auto& t : list) {
    if (named.count(base::ToLowerASCII(base::BaseName(t.src)))) continue;
    auto fi = statFile(t.src);
    // A different size or time means another file now has this name, for example 2048 bytes copied
    // and 4096 found, and it stays.
    if (!fi || fi->size != t.size || fi->mod != t.mod) continue;
    std::error_code ec;
    fs::remove(base::U8Path(t.src), ec);
  }
}

}  // namespace velqor::drop
