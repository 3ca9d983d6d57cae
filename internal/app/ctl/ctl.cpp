/*
 * Turns one command line into signed HTTP requests to the service on this machine and prints the
 * answers. Main builds a Runner, which parses the options, checks the command word and, except for
 * doctor, reads port and secret from the registry before it calls the service. A failure deep in a
 * command is thrown as Exit and becomes the exit code in Main. The functions named try return
 * their errors instead, so a caller can carry on. The rest turns replies into text: QR codes as
 * block characters, JSON values as Go would print them.
 */
#include "internal/app/ctl/ctl.h"

#include "base/pathtext.h"
#include "internal/app/ctl/doctor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <thread>

#include <qrencode.h>

#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "base/rand.h"
#include "base/strings.h"
#include "internal/api/sign.h"
#include "internal/app/console/console.h"
#include "internal/platform/process.h"

namespace velqor::app::ctl {

namespace {

// Ends the command with an exit code; caught by Main.
struct Exit {
  int code;
};

constexpr const char* kUsage =
    "usage: velqor [-registry key] status | ui | doctor | profile [label] | pair [id] | send <phone> <file> "
    "[caption] | queue | logout <id>";

// Runs one command. It keeps a reference to the IO, which must outlive it, and a client that is
// empty until connect has filled it, so connect has to come before the first request.
class Runner {
 public:
  Runner(IO& io) : io_(io) {}

  std::ostream& out() { return io_.out ? *io_.out : std::cout; }
  std::ostream& err() { return io_.err ? *io_.err : std::cerr; }

  [[noreturn]] void fail(const std::string& msg) {
    err() << "velqor: " << msg << "\n";
    err().flush();
    // An exception rather than std::exit, so that the stack unwinds and Main's UTF8Output gives
    // the console its code page back.
    throw Exit{1};
  }

  void connect(const std::string& key) {
    auto c = tryConnect(key, io_.reg);
    if (!c) fail(c.error().What());
    c_ = *c;
  }

  // A transport failure ends the command here; an HTTP error status is returned like a success, so
  // the caller has to look at the first value.
  std::pair<int, nlohmann::json> request(const std::string& method, const std::string& path,
                                         const nlohmann::json* payload = nullptr) {
    auto r = tryRequest(c_, method, path, payload);
    if (!r) fail("cannot reach the service: " + r.error().What());
    return *r;
  }

  void print(int status, const nlohmann::json& reply) {
    out() << "HTTP " << status << "\n" << base::MarshalJSONIndent(reply) << "\n";
    out().flush();
  }

  void show(int status, const nlohmann::json& reply) {
    print(status, reply);
    if (status >= 400) throw Exit{1};
  }

  // Beneath the reply, one plain line per number that the service has a note on
  // (another session took it over, its connection is lost), so that it is not missed.
  void notes(const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("profiles") || !reply["profiles"].is_array()) return;
    for (const auto& p : reply["profiles"]) {
      if (!p.is_object() || !p.contains("note") || !p["note"].is_string()) continue;
      std::string note = p["note"].get<std::string>();
      if (note.empty()) continue;
      std::string label = p.contains("label") && p["label"].is_string() ? p["label"].get<std::string>() : "";
      out() << label << ": " << note << "\n";
    }
    out().flush();
  }

  // Returns a given id as it is, else the id of the one existing profile. With several it ends the
  // command rather than pick one. It is more than a lookup: with no profile it creates one
  // labelled "main".
  std::string profileID(const std::string& id) {
    if (!id.empty()) return id;
    auto [st, reply] = request("GET", "/api/profiles");
    const nlohmann::json* list = reply.is_object() && reply.contains("profiles") ? &reply["profiles"] : nullptr;
    size_t n = list && list->is_array() ? list->size() : 0;
    if (n == 1) {
      const auto& p = (*list)[0];
      return p.is_object() && p.contains("id") && p["id"].is_string() ? p["id"].get<std::string>() : "";
    }
    if (n > 1) fail("several profiles exist; pass the profile id");
    nlohmann::json body = {{"label", "main"}};
    auto [cst, created] = request("POST", "/api/profiles", &body);
    if (cst != 201) show(cst, created);
    std::string newID;
    if (created.is_object() && created.contains("profile") && created["profile"].is_object() &&
        created["profile"].contains("id") && created["profile"]["id"].is_string()) {
      newID = created["profile"]["id"].get<std::string>();
    }
    out() << "created profile " << newID << "\n";
    return newID;
  }

  static std::string textOf(const nlohmann::json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
    return j[key].get<std::string>();
  }

  // Asks the service to start pairing, then polls its state once a second until it is connected, a
  // shown code ends without a link, or 180 seconds have passed.
  void pair(const std::string& given) {
    std::string id = profileID(given);
    auto [st, reply] = request("POST", "/api/profiles/" + id + "/whatsapp/pair");
    if (st != 200) show(st, reply);
    out() << "Open WhatsApp > Linked devices > Link a device, then scan the code below.\n";
    out().flush();
    base::Time deadline = io_.now() + std::chrono::seconds(180);
    std::string last;
    while (io_.now() < deadline) {
      auto [qs, q] = request("GET", "/api/profiles/" + id + "/whatsapp/qr");
      std::string state = textOf(q, "state"), code = textOf(q, "qr");
      if (!code.empty() && code != last) {
        out() << DrawQR(code);
        out().flush();
        last = code;
      }
      if (state == "connected") {
        auto [ps, profiles] = request("GET", "/api/profiles");
        nlohmann::json list = profiles.is_object() && profiles.contains("profiles") ? profiles["profiles"] : nullptr;
        out() << "Linked. " << PlainValue(list) << "\n";
        return;
      }
      // Before the first code, "unlinked" can simply mean that pairing has not got going yet, so
      // it ends the wait only once a code was drawn.
      if (state == "unlinked" && !last.empty()) {
        fail("pairing ended without a link (code expired or was rejected); run pair again");
      }
      sleep(std::chrono::seconds(1));
    }
    fail("timed out waiting for the scan");
  }

  void sleep(std::chrono::milliseconds d) {
    if (io_.sleep)
      io_.sleep(d);
    else
      std::this_thread::sleep_for(d);
  }

  // Sends one file to one number. The request carries no profile id: profileID is called for its
  // effects, to create the first profile when there is none and to stop when there are several.
  void send(const std::vector<std::string>& args) {
    if (args.size() < 2) fail("send needs <phone> <file> [caption]");
    std::error_code ec;
    // The service is another process with its own working directory, so a relative path is
    // resolved here, against the client's.
    auto abs = std::filesystem::absolute(base::U8Path(args[1]), ec);
    if (ec) fail(ec.message());
    std::string file = base::PathText(abs.lexically_normal());
    (void)profileID("");
    // The clock's tick count makes the key, so running the same command again later is a new send
    // and not a repeat of the old one.
    uint64_t ns = static_cast<uint64_t>(io_.now().time_since_epoch().count());
    nlohmann::json body = {{"recipients", nlohmann::json::array({args[0]})},
                           {"file_path", file},
                           {"caption", args.size() > 2 ? args[2] : ""},
                           {"voucher_type", "sale"},
                           {"idempotency_key", "ctl-" + Base36(ns)},
                           {"company_guid", "velqor-cli"},
                           {"company_name", "velqor-cli"}};
    auto [st, reply] = request("POST", "/api/send-file-with-message?wait=30", &body);
    print(st, reply);
    if (st >= 400) {
      fileHelp(file, textOf(reply, "code"));
      throw Exit{1};
    }
  }

  // The service's answer names no path: beneath it, the file that was tried and the
  // folders a file may be sent from (the service's own list when it gives it).
  void fileHelp(const std::string& file, const std::string& code) {
    if (code != "file_not_found" && code != "file_denied") return;
    std::string dirs;
    // tryRequest and not request: when the folders cannot be fetched, the refusal is still
    // explained, with the default folder named instead.
    if (auto r = tryRequest(c_, "GET", "/api/settings", nullptr); r && r->first == 200) {
      const nlohmann::json& v = r->second;
      if (v.is_object() && v.contains("export_dirs") && v["export_dirs"].is_array()) {
        for (const auto& d : v["export_dirs"]) {
          if (d.is_string()) dirs += (dirs.empty() ? "" : ", ") + d.get<std::string>();
        }
      }
    }
    err() << "velqor: " << (code == "file_not_found" ? "no file at " : "not in an allowed folder: ") << file << "\n"
          << "velqor: a file to send must lie under " << (dirs.empty() ? "the service's <data>/exports" : dirs)
          << " or a folder named by the service's -allow option\n";
    err().flush();
  }

  void ui(bool no_browser) {
    auto [st, reply] = request("POST", "/api/ui/launch");
    std::string url = textOf(reply, "url");
    if (st != 200 || url.empty()) {
      show(st, reply);
      return;
    }
    out() << url << "\n(one-time link, valid for 2 minutes)\n";
    if (no_browser) return;
    auto opener = io_.openBrowser ? io_.openBrowser : platform::OpenBrowser;
    if (!opener(url)) out() << "could not open a browser; paste the link above into one\n";
  }

  // Checks first what needs no service: the options, a misplaced -registry, the command word.
  // Wrong options return 2; a missing or unknown command fails with 1.
  int run(const std::vector<std::string>& args) {
    base::FlagSet fs("velqor");
    auto* key = fs.String("registry", "HKLM\\SOFTWARE\\Velqor", "registry key holding Port and Secret");
    auto* no_browser = fs.Bool("no-browser", false, "with ui: print the link instead of opening a browser");
    if (auto r = fs.Parse(args); !r) {
      if (!r.error().Is(base::ErrHelp)) err() << r.error().What() << "\n";
      // The commands with the options, not the options alone.
      std::string flags = fs.Usage();
      // With no newline, find gives npos, and npos + 1 is 0, so nothing is erased.
      flags.erase(0, flags.find('\n') + 1);  // its own "Usage of velqor:" line
      err() << kUsage << "\noptions, written before the command:\n"
            << flags << "velqor help describes every command.\n";
      return 2;
    }
    const auto& rest = fs.Args();
    if (rest.empty()) fail(kUsage);
    const std::string& cmd = rest[0];
    std::vector<std::string> cargs(rest.begin() + 1, rest.end());
    // A key written after the command would be taken as an argument and the default
    // key used instead: the command would reach another service than the one named.
    for (const auto& a : cargs) {
      // Strips one or two dashes: "--registry=x" becomes "registry=x" and matches, "-registryx"
      // does not, and words without a dash are skipped.
      std::string_view name = a;
      if (name.starts_with("--"))
        name.remove_prefix(2);
      else if (name.starts_with("-"))
        name.remove_prefix(1);
      else
        continue;
      if (name == "registry" || name.starts_with("registry=")) {
        err() << "velqor: the option -registry goes before the command: velqor -registry <key> " << cmd
              << (cmd == "ui" ? " (and -no-browser too)" : "") << "\n";
        return 2;
      }
    }
    if (cmd == "doctor") {
      if (io_.doctor) return io_.doctor(*key);
      DoctorEnv env;
      env.out = &out();
      env.reg = io_.reg;
      env.elevated = platform::IsElevated();
      return doctor(*key, env);
    }
    // An unknown word is answered as such before the registry is read: a mistyped
    // command says what is wrong, also when no service runs.
    static constexpr std::string_view kCommands[] = {"status", "ui", "profile", "pair", "send", "queue", "logout"};
    if (std::find(std::begin(kCommands), std::end(kCommands), cmd) == std::end(kCommands)) {
      fail("unknown command " + base::Quote(cmd));
    }
    connect(*key);
    if (cmd == "status") {
      auto [st, reply] = request("GET", "/api/status");
      bool test_mode = reply.is_object() && reply.contains("test_mode") && reply["test_mode"] == true;
      if (test_mode) {
        out() << "TEST MODE: the service runs the fake WhatsApp transport; nothing is really sent\n";
      }
      show(st, reply);
      notes(reply);
    } else if (cmd == "ui") {
      ui(*no_browser);
    } else if (cmd == "profile") {
      std::string label = cargs.empty() || cargs[0].empty() ? "main" : cargs[0];
      nlohmann::json body = {{"label", label}};
      auto [st, reply] = request("POST", "/api/profiles", &body);
      show(st, reply);
    } else if (cmd == "pair") {
      pair(cargs.empty() ? "" : cargs[0]);
    } else if (cmd == "send") {
      send(cargs);
    } else if (cmd == "queue") {
      auto [st, reply] = request("GET", "/api/queue/list?limit=20");
      show(st, reply);
    } else if (cmd == "logout") {
      if (cargs.empty() || cargs[0].empty()) fail("logout needs a profile id");
      auto [st, reply] = request("POST", "/api/profiles/" + cargs[0] + "/whatsapp/logout");
      show(st, reply);
    } else {
      // Reached only when a word is in kCommands but has no branch here; a new command has to be
      // added in both places.
      fail("unknown command " + base::Quote(cmd));
    }
    return 0;
  }

 private:
  IO& io_;
  Client c_;
};

// Formats in two passes: the scientific form gives the exponent, which decides the final form.
// 1000000 is "1e+06", exponent 6, and stays in exponent form; 123456 is "1.23456e+05", exponent 5,
// and is printed as "123456"; 0.00001 has exponent -5 and gives "1e-05".
std::string GoFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    // Go's %v: shortest digits, exponent form from 1e+06; at least two exponent digits.
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    return mant + "e" + sign + (a < 10 ? "0" : "") + std::to_string(a);
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string Base36(uint64_t n) {
  if (n == 0) return "0";
  std::string s;
  while (n) {
    // Remainders come lowest digit first, so each goes to the front: 71 gives 'z' (35), then '1',
    // and so "1z".
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  }
  return s;
}

// Strings are written without quotes, so the text is for reading and cannot be parsed back.
std::string PlainValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers pass through double as well, as Go decodes JSON numbers to float64: 1000000
      // prints as "1e+06".
      return GoFloat(v.get<double>());
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + PlainValue(v[i]);
      return s + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string s = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann::json keeps keys sorted
        s += (first ? "" : " ") + it.key() + ":" + PlainValue(it.value());
        first = false;
      }
      return s + "]";
    }
    default:
      return "";
  }
}

// Each line covers two module rows, as a character cell is about twice as high as it is wide. A
// code 21 modules wide gets a border of 2 on each side: 25 rows, so 13 lines, the last one with a
// single row.
std::string DrawQR(const std::string& text) {
  // Version 0 lets the library pick the smallest code that holds the text, and level L, the lowest
  // error correction, keeps it small for a console. If encoding fails, the bare text is returned.
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
  if (!qr) return text + "\n";
  const int quiet = 2;
  int w = qr->width;
  int size = w + 2 * quiet;
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= w || y >= w) return false;
    // Only the lowest bit of a module's byte is its colour; libqrencode uses the others to mark
    // what the module belongs to.
    return (qr->data[y * w + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      bool top = dark(x, y), bottom = y + 1 < size && dark(x, y + 1);
      // Light modules are drawn, dark ones left blank, so the code reads on a dark console.
      if (!top && !bottom)
        out += "\u2588";
      else if (!top)
        out += "\u2580";
      else if (!bottom)
        out += "\u2584";
      else
        out += " ";
    }
    out += "\n";
  }
  QRcode_free(qr);
  return out;
}

std::string StandInHint() {
  return "name the service's key with -registry and the registry's folder with VELQOR_REGISTRY_ROOT (make run's "
         "service: VELQOR_REGISTRY_ROOT=var/fakewa/registry and -registry 'HKCU\\Software\\Velqor')";
}

std::string MissingKeyReason(const platform::Registry& reg, platform::Hive hive) {
  // The system's registry has one place for a key; the stand-in's is a file under a
  // folder the environment chooses, and a key of another run is in another one.
  if (!platform::kRegistryStandIn) return platform::ErrNotExist.What();
  // Tells a missing file from a file without the key, as the first points to a wrong folder and
  // the second to a wrong key.
  const std::filesystem::path file = reg.HiveFile(hive);
  std::error_code ec;
  const std::string where = base::PathText(file);
  return (std::filesystem::exists(file, ec) ? "no such key in " + where : where + " does not exist") + "; " +
         StandInHint();
}

// Checks in the order in which the values are needed, so the message names the first thing
// missing: a readable key name, the key, Port, Secret, valid hex. A name with a hive alone,
// without a path, counts as a key that is not there.
base::Result<Client> tryConnect(const std::string& key, const platform::Registry& reg) {
  auto parsed = platform::ParseKeyName(key);
  if (!parsed) return base::Fail(base::Error("bad -registry value " + base::Quote(key)));
  const auto& [hive, path] = *parsed;
  if (path.empty() || !reg.KeyExists(hive, path)) {
    return base::Fail(
        base::Error("service not installed or never started (" + key + "): " + MissingKeyReason(reg, hive)));
  }
  auto port = reg.GetInteger(hive, path, "Port");
  if (!port) return base::Fail(base::Error("service has not started yet (no Port in " + key + ")"));
  auto secret = reg.GetString(hive, path, "Secret");
  if (!secret) return base::Fail(base::Error("no Secret in " + key));
  Client c;
  // The registry holds the secret as hex; the client keeps the decoded bytes, which sign the
  // requests: "1234" becomes the two bytes 0x12 0x34.
  if (!base::HexDecode(*secret, c.secret)) return base::Fail(base::Error("secret in registry is malformed"));
  c.base = "http://127.0.0.1:" + std::to_string(*port);
  return c;
}

// An HTTP error status is still a success here; only a failed transport gives an error. The reply
// is an object or null: a body that is no JSON, or another kind such as an array, becomes an empty
// object.
base::Result<std::pair<int, nlohmann::json>> tryRequest(const Client& c, const std::string& method,
                                                        const std::string& path, const nlohmann::json* payload) {
  // Serialised once, as the signature covers these exact bytes; another rendering of the same JSON
  // would not match it. The path is signed with its query for the same reason.
  std::string body = payload ? base::MarshalJSON(*payload) : "";
  std::string ts = std::to_string(base::UnixSeconds(base::Now()));
  // 16 fresh random bytes per request, so two equal requests in the same second still have
  // different signatures.
  std::string nonce = base::HexEncode(base::SecureRandomBytes(16));
  base::HTTPRequest req{method,
                        c.base + path,
                        {{"Content-Type", "application/json"},
                         {"X-VQ-Timestamp", ts},
                         {"X-VQ-Nonce", nonce},
                         {"X-VQ-Signature", api::Sign(c.secret, method, path, ts, nonce, body)}},
                        body};
  base::HTTPOptions opts;
  // Longer than the 30 seconds that send asks the service to wait, so that answer can arrive
  // before the client gives up.
  opts.timeout = std::chrono::seconds(60);
  opts.proxy = "none";
  auto res = base::DoHTTP(base::Context::Background(), req, opts);
  if (!res) return base::Fail(res.error());
  nlohmann::json reply = nlohmann::json::object();
  if (auto p = base::ParseJSON(res->body)) {
    if (p->is_object())
      reply = std::move(*p);
    else if (p->is_null())
      reply = nullptr;
  }
  return std::make_pair(res->status, std::move(reply));
}

int Main(const std::vector<std::string>& args, IO io) {
  // The QR code's half blocks and labels in any script are UTF-8; a console left at
  // its OEM code page would show them as other characters.
  console::UTF8Output utf8(io.console ? *io.console : platform::SystemConsole());
  Runner r(io);
  try {
    return r.run(args);
  } catch (const Exit& e) {
    return e.code;
  }
}

}  // namespace velqor::app::ctl
