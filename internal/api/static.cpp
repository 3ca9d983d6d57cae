/*
 * Serves the dashboard's files from memory. FileServer indexes the files once into a FileSet that
 * its handler shares between requests and only reads, so no lock is needed. The handler settles on
 * one address per resource by redirects, then answers with a file, a folder's index.html, a
 * listing or a 404. Server::staticHandler runs in front of it, adding the framing and cache
 * headers and showing a hint page in place of the dashboard when there is no session.
 */
#include "internal/api/static.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "base/pathtext.h"
#include "internal/api/reply.h"
#include "internal/api/server.h"
#include "internal/api/session.h"

namespace velqor::api {

namespace {

void NotFound(Response& res) {
  // staticHandler sets the header before the file handler runs, so it is taken back here to keep a
  // 404 from carrying it.
  res.headers.Del("Cache-Control");
  res.status = 404;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

void Redirect(Request& req, Response& res, std::string to) {
  // The query goes along: "/index.html?a=1" leads to "/?a=1".
  if (!req.raw_query.empty()) to += "?" + req.raw_query;
  res.status = 301;
  res.Set("Location", to);
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.body = "<a href=\"" + to + "\">Moved Permanently</a>.\n\n";
}

// Covers text and quoted attribute values, which is how DirList uses it. Other bytes, UTF-8
// included, pass unchanged.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// File names start with "/" and folders also end with one; the look-ups and DirList rely on this.
// The contents are views, so the bytes must outlive the handler.
struct FileSet {
  std::map<std::string, std::string_view> files;  // "/assets/app.js"
  std::set<std::string> dirs;                     // "/", "/assets/"
};

// Answers a file, honouring one byte range.
void ServeBytes(Request& req, Response& res, const std::string& name, std::string_view data) {
  res.Set("Content-Type", ContentTypeFor(name));
  res.Set("Accept-Ranges", "bytes");
  res.status = 200;
  auto send = AnswerRange(req.Header("Range"), static_cast<int64_t>(data.size()), res);
  // With no span to send, the answer goes out as AnswerRange left it.
  if (!send) return;
  res.body = std::string(data.substr(static_cast<size_t>(send->start), static_cast<size_t>(send->length)));
}

// Lists direct children only, cutting deeper names after their first slash. For "/", the files
// "/assets/a.js", "/assets/b.css" and "/logo.svg" give "assets/" and "logo.svg"; the set removes
// the repeat and sorts.
void DirList(Response& res, const FileSet& set, const std::string& dir) {
  std::set<std::string> entries;
  for (const auto& [name, _] : set.files) {
    if (name.rfind(dir, 0) != 0) continue;
    std::string rest = name.substr(dir.size());
    size_t slash = rest.find('/');
    entries.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
  }
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    out += "<a href=\"" + HTMLEscape(e) + "\">" + HTMLEscape(e) + "</a>\n";
  }
  out += "</pre>\n";
  res.status = 200;
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(out);
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // The dot must come after the last slash, so "/v1.2/readme" has no extension and falls to the
  // default type. Only the last extension counts: "app.js.map" is looked up as ".map".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(ext);
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

HandlerFunc FileServer(const std::vector<StaticFile>& files) {
  auto set = std::make_shared<FileSet>();
  // Added by hand so that the root exists even with no files.
  set->dirs.insert("/");
  for (const auto& f : files) {
    std::string name = "/" + f.name;
    set->files[name] = f.data;
    // Adds each parent folder: "/a/b/c.js" gives "/a/" and "/a/b/". The search starts at 1 to skip
    // the leading slash.
    for (size_t i = name.find('/', 1); i != std::string::npos; i = name.find('/', i + 1)) {
      set->dirs.insert(name.substr(0, i + 1));
    }
  }
  return [set](Request& req, Response& res) {
    std::string upath = req.path;
    if (upath.empty() || upath[0] != '/') upath = "/" + upath;
    // ".../index.html" goes to its folder.
    static const std::string kIndex = "/index.html";
    if (upath.size() >= kIndex.size() && upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      // The + 1 keeps the slash: "/assets/index.html" becomes "/assets/". This happens before any
      // look-up, whether or not the file exists.
      Redirect(req, res, upath.substr(0, upath.size() - kIndex.size() + 1));
      return;
    }
    // "." and ".." resolved the way a URL path is cleaned; the name starts with "/".
    std::string name = base::CleanElements(upath, '/', true);
    // Read from the path as asked, not from the cleaned name, because the redirects below depend
    // on how the client wrote it.
    bool trailing = upath.back() == '/';
    std::string dir = name == "/" ? "/" : name + "/";
    if (set->dirs.count(dir)) {
      if (!trailing) {
        // Without the final slash a browser would resolve the page's relative links against the
        // parent folder.
        Redirect(req, res, dir);
        return;
      }
      auto index = set->files.find(dir + "index.html");
      if (index != set->files.end()) {
        ServeBytes(req, res, index->first, index->second);
        return;
      }
      DirList(res, *set, dir);
      return;
    }
    auto it = set->files.find(name);
    if (it == set->files.end()) {
      NotFound(res);
      return;
    }
    if (trailing) {
      size_t slash = name.rfind('/');
      // The two pieces join to the full name, so "/app.js/" leads to "/app.js".
      Redirect(req, res, name.substr(0, slash + 1) + name.substr(slash + 1));
      return;
    }
    ServeBytes(req, res, it->first, it->second);
  };
}

void noFraming(Response& res) {
  // No other page may show the dashboard inside a frame of its own, where a click
  // meant for that page could land on one of ours.
  res.Set("X-Frame-Options", "DENY");
  res.Set("Content-Security-Policy", "frame-ancestors 'none'");
}

void Server::staticHandler(Request& req, Response& res) {
  noFraming(res);
  if (!Static) {
    NotFound(res);
    return;
  }
  // Other paths need no session here, which lets the hint page load its logo and icon.
  if ((req.path == "/" || req.path == "/index.html") && !hasSession(req)) {
    res.status = 200;
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.body = hintPage("Open the dashboard from the Velqor tray icon, or run <code>velqor ui</code>.");
    return;
  }
  // no-cache lets a browser store a file but makes it ask again before reuse, so a changed file is
  // picked up.
  res.Set("Cache-Control", "no-cache");
  Static(req, res);
  // Covers error answers from whatever handler is set, not just NotFound, which removes the header
  // itself.
  if (res.status >= 400) res.headers.Del("Cache-Control");
}

}  // namespace velqor::api
