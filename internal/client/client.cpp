/*
 * Connects to the local service and talks to it over HTTP on 127.0.0.1. Connect turns a registry
 * key into a port and a secret and makes no request itself, so a stopped service may only be
 * noticed by the first call to Do. Do encodes the payload, signs the request and reduces the
 * response to a status and a JSON value; LaunchURL is built on it. Failures come back as error
 * results with a short message.
 */
#include "internal/client/client.h"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/httpclient.h"
#include "base/json.h"
#include "base/rand.h"
#include "base/strings.h"
#include "internal/api/sign.h"

namespace velqor::client {

namespace {

// Finds what JSON has no form for. The encoder would write null in its place, and the
// service would then act on a request the caller never made.
std::string Unencodable(const nlohmann::json& v) {
  // Walks the value depth first and names the first problem it meets; an empty string means none
  // was found.
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return "the number NaN";
      if (std::isinf(d)) return d > 0 ? "the number +Inf" : "the number -Inf";
      return "";
    }
    case nlohmann::json::value_t::binary:
      return "binary data";
    case nlohmann::json::value_t::discarded:
      return "a discarded value";
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      // Iterating an object visits its values only, so keys are not looked at here.
      for (const auto& e : v) {
        if (auto what = Unencodable(e); !what.empty()) return what;
      }
      return "";
    default:
      return "";
  }
}

base::Result<std::string> EncodeBody(const nlohmann::json& payload) {
  if (auto what = Unencodable(payload); !what.empty()) {
    return base::Fail(base::Error("cannot encode the request: " + what + " has no JSON form"));
  }
  // Unencodable does not inspect strings or keys, so an exception thrown while marshalling is
  // turned into an ordinary error here.
  try {
    return base::MarshalJSON(payload);
  } catch (const std::exception& e) {
    return base::Fail(base::Error(std::string("cannot encode the request: ") + e.what()));
  }
}

}  // namespace

base::Result<std::shared_ptr<Client>> Client::Connect(const std::string& key, const platform::Registry& reg) {
  auto bs = key.find('\\');
  std::string root = base::ToUpperASCII(key.substr(0, bs));
  // Without a backslash, npos + 1 would wrap to 0 and return the whole key, hence the separate
  // test. A bare "HKLM" thus gets an empty path and is reported as not installed.
  std::string path = bs == std::string::npos ? "" : key.substr(bs + 1);
  platform::Hive hive;
  if (root == "HKLM") {
    hive = platform::Hive::LocalMachine;
  } else if (root == "HKCU") {
    hive = platform::Hive::CurrentUser;
  } else {
    return base::Fail(base::Error("bad registry key " + base::Quote(key)));
  }
  if (path.empty() || !reg.KeyExists(hive, path)) return base::Fail(base::Error("the Velqor service is not installed"));
  auto port = reg.GetInteger(hive, path, "Port");
  if (!port) return base::Fail(base::Error("the Velqor service is not running"));
  auto secret = reg.GetString(hive, path, "Secret");
  if (!secret) return base::Fail(base::Error("the Velqor secret is missing"));
  std::string bytes;
  // Requests are signed with the decoded bytes, not with the hex text.
  if (!base::HexDecode(*secret, bytes)) return base::Fail(base::Error("the Velqor secret is malformed"));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Client>(new Client("http://127.0.0.1:" + std::to_string(*port), bytes));
}

base::Result<std::pair<int, nlohmann::json>> Client::Do(const std::string& method, const std::string& path,
                                                        const nlohmann::json* payload) const {
  std::string body;
  if (payload) {
    auto encoded = EncodeBody(*payload);
    if (!encoded) return base::Fail(encoded.error());
    body = std::move(*encoded);
  }
  std::string ts = std::to_string(base::UnixSeconds(base::Now()));
  std::string nonce = base::HexEncode(base::SecureRandomBytes(16));
  base::HTTPRequest req;
  req.method = method;
  req.url = Base + path;
  req.body = body;
  // The signature covers the path without Base and the same body string that is sent; changing
  // either after signing would make the two disagree.
  req.headers = {{"Content-Type", "application/json"},
                 {"X-VQ-Timestamp", ts},
                 {"X-VQ-Nonce", nonce},
                 {"X-VQ-Signature", api::Sign(secret_, method, path, ts, nonce, body)}};
  base::HTTPOptions opts;
  opts.timeout = std::chrono::seconds(15);
  opts.proxy = "none";
  auto res = base::DoHTTP(base::Context::Background(), req, opts);
  if (!res) return base::Fail(base::Error("cannot reach the Velqor service"));
  // Arrays, plain values and text that does not parse leave this empty object in place, so a
  // caller can tell a useless body from a JSON null.
  nlohmann::json reply = nlohmann::json::object();
  auto parsed = base::ParseJSON(res->body);
  if (parsed) {
    if (parsed->is_object())
      reply = std::move(*parsed);
    else if (parsed->is_null())
      reply = nullptr;
  }
  return std::make_pair(res->status, std::move(reply));
}

base::Result<std::string> Client::LaunchURL() const {
  auto r = Do("POST", "/api/ui/launch");
  if (!r) return base::Fail(r.error());
  const auto& [status, reply] = *r;
  // The order matters: operator[] on a const object needs the key to exist, and get needs a
  // string.
  if (status == 200 && reply.is_object() && reply.contains("url") && reply["url"].is_string() &&
      !reply["url"].get<std::string>().empty()) {
    return reply["url"].get<std::string>();
  }
  return base::Fail(base::Error("the service did not give a dashboard link"));
}

}  // namespace velqor::client
