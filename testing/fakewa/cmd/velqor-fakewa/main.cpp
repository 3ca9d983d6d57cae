// velqor-fakewa: the fake WhatsApp network on this machine, so the service can be
// run, paired and watched sending without a phone or the internet.
//
//   velqor-fakewa serve -state DIR [-control-port N] [-registry-root DIR -registry KEY]
//                       [-no-receipts] [-receipt-delay MS]
//       starts the network, writes DIR/fakewa.json (addresses and the values the
//       service needs) and DIR/ca.pem, and with -registry the service's WhatsApp
//       settings into KEY\WhatsApp of that registry; runs until interrupted. The
//       linked devices, the phones' keys and the devices' Signal state are kept in
//       DIR/accounts.json, so a restart keeps the service's numbers linked. The
//       recipient's devices confirm every message by themselves (delivered, then
//       read) unless -no-receipts says the test sends receipts itself.
//   velqor-fakewa scan -state DIR [-phone DIGITS] [-service KEY] ["QR TEXT"]
//       the simulated phone scans the QR code the dashboard shows; without the text,
//       it asks the service published under KEY for the code of the number that is
//       being paired.
//   velqor-fakewa status -state DIR
//       the linked devices, the connections so far, the keep-alive pings answered,
//       and what each of the recipient's devices received with the receipts it sent.
//
// The control endpoint (the "control" address in fakewa.json) also lets a harness
// watch and steer the network: GET /received (what the devices decrypted, their retry
// receipts, what was wrong), POST /receipts (the recipient's devices confirm delivery,
// reading or playing), POST /lose-session (a device forgets its session), POST
// /hold-next-ack and POST /verify-media.
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/atomicfile.h"
#include "base/flags.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/client/client.h"
#include "internal/platform/registry.h"
#include "internal/platform/signals.h"
#include "testing/fakewa/cmd/velqor-fakewa/fakenet.h"

namespace {

namespace fs = std::filesystem;
using velqor::testing::fakewa::cmd::FakeNet;
using velqor::testing::fakewa::cmd::NetOptions;
using json = nlohmann::ordered_json;

constexpr const char* kStateFile = "fakewa.json";

int Fail(const std::string& what) {
  std::fprintf(stderr, "velqor-fakewa: %s\n", what.c_str());
  return 1;
}

base::Status WriteFile(const fs::path& path, const std::string& text) {
  return base::WriteFileAtomic(base::PathText(path), text);
}

// The service's WhatsApp settings, as it reads them from KEY\WhatsApp.
base::Status WriteRegistry(const std::string& root, const std::string& key, const json& d, const std::string& ca_file) {
  using velqor::platform::Hive;
  auto bs = key.find('\\');
  std::string hive = base::ToUpperASCII(key.substr(0, bs));
  if (bs == std::string::npos || (hive != "HKCU" && hive != "HKLM")) {
    return base::Fail(base::Error("-registry must be HKCU\\path or HKLM\\path"));
  }
  Hive h = hive == "HKCU" ? Hive::CurrentUser : Hive::LocalMachine;
  std::string path = key.substr(bs + 1) + "\\WhatsApp";
  velqor::platform::Registry reg(root);
  if (auto st = reg.CreateKey(h, path); !st) return st;
  const std::pair<const char*, std::string> values[] = {
      {"WebSocketURL", d["websocket_url"]},
      {"Origin", d["origin"]},
      {"CertRootKey", d["cert_root_key"]},
      {"AccountSignaturePrefix", d["account_signature_prefix"]},
      {"HostedAccountSignaturePrefix", d["hosted_account_signature_prefix"]},
      {"DeviceSignaturePrefix", d["device_signature_prefix"]},
      {"QRLinkHost", d["qr_link_host"]},
      {"TrustedCertificatesFile", ca_file},
  };
  for (const auto& [name, value] : values) {
    if (auto st = reg.SetString(h, path, name, value); !st) return st;
  }
  if (d.contains("media_host")) {
    if (auto st = reg.SetString(h, path, "MediaHost", d["media_host"]); !st) return st;
  }
  return base::Ok();
}

int Serve(const std::vector<std::string>& args) {
  base::FlagSet fl("velqor-fakewa serve");
  auto* state = fl.String("state", "", "folder for fakewa.json and ca.pem (required)");
  auto* control = fl.Int("control-port", 0, "port of the control endpoint (0: any free port)");
  auto* reg_root = fl.String("registry-root", "", "registry folder to write the service's WhatsApp settings into");
  auto* reg_key = fl.String("registry", "", "the service's -registry key (HKCU\\... or HKLM\\...)");
  auto* no_receipts = fl.Bool("no-receipts", false, "the recipient's devices send no receipts by themselves");
  auto* receipt_delay = fl.Int("receipt-delay", 1500, "milliseconds before each receipt a device sends by itself");
  if (auto r = fl.Parse(args); !r) return Fail(r.error().What() + "\n" + fl.Usage());
  if (state->empty()) return Fail("-state is required\n" + fl.Usage());
  fs::create_directories(*state);

  NetOptions no;
  no.StateDir = *state;
  no.AutoReceipts = !*no_receipts;
  no.ReceiptDelay = std::chrono::milliseconds(std::max<int64_t>(0, *receipt_delay));
  auto net = FakeNet::Start(no);
  if (!net) return Fail(net.error().What());
  std::shared_ptr<FakeNet> n = std::move(*net);

  httplib::Server ctl;
  auto reply = [](httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump() + "\n", "application/json");
  };
  ctl.Post("/scan", [&](const httplib::Request& req, httplib::Response& res) {
    auto r = n->Scan(req.body, req.get_param_value("phone"));
    if (!r) return reply(res, 400, {{"error", r.error().What()}});
    reply(res, 200, *r);
  });
  ctl.Get("/status", [&](const httplib::Request&, httplib::Response& res) { reply(res, 200, n->Status()); });
  ctl.Get("/describe", [&](const httplib::Request&, httplib::Response& res) { reply(res, 200, n->Describe()); });
  // What the devices decrypted, and a server that takes the next message and never
  // acknowledges it.
  ctl.Get("/received", [&](const httplib::Request&, httplib::Response& res) {
    auto r = n->Received();
    if (!r) return reply(res, 500, {{"error", r.error().What()}});
    reply(res, 200, *r);
  });
  ctl.Post("/hold-next-ack", [&](const httplib::Request&, httplib::Response& res) {
    if (auto st = n->HoldNextAck(); !st) return reply(res, 409, {{"error", st.error().What()}});
    reply(res, 200, {{"held", true}});
  });
  // Receipts from one of the recipient's devices. Body: {"ids": [message ids], "from":
  // the device's address, "type": "" (delivered) | "read" | "played" | ..., "form":
  // "plain" | "list" | "grouped", "group": the chat of a grouped receipt}.
  ctl.Post("/receipts", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    velqor::testing::fakewa::cmd::ReceiptRequest r;
    bool ok = body.is_object() && body.contains("ids") && body["ids"].is_array() && body.contains("from") &&
              body["from"].is_string();
    for (const auto& k : {"type", "form", "group"}) ok = ok && (!body.contains(k) || body[k].is_string());
    if (ok) {
      for (const auto& id : body["ids"]) {
        if (!id.is_string())
          ok = false;
        else
          r.IDs.push_back(id);
      }
    }
    if (!ok) {
      return reply(res, 400,
                   {{"error", "the body must be {\"ids\": [...], \"from\": device, \"type\": ..., \"form\": ...}"}});
    }
    r.From = body["from"];
    r.Type = body.value("type", "");
    r.Form = body.value("form", r.Form);
    r.Group = body.value("group", r.Group);
    auto pushed = n->PushReceipts(r);
    if (!pushed) return reply(res, 422, {{"error", pushed.error().What()}});
    reply(res, 200, *pushed);
  });
  // Body: {"device": the address of one of the recipient's devices}.
  ctl.Post("/lose-session", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body["device"].is_string()) {
      return reply(res, 400, {{"error", "the body must be {\"device\": ...}"}});
    }
    if (auto st = n->LoseSession(body["device"]); !st) return reply(res, 422, {{"error", st.error().What()}});
    reply(res, 200, {{"lost", true}});
  });
  // Body: {"id": the document message's id, "file": the file it should hold}.
  ctl.Post("/verify-media", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body["id"].is_string() || !body["file"].is_string()) {
      return reply(res, 400, {{"error", "the body must be {\"id\": ..., \"file\": ...}"}});
    }
    if (auto st = n->VerifyMedia(body["id"], body["file"]); !st) return reply(res, 422, {{"error", st.error().What()}});
    reply(res, 200, {{"verified", true}});
  });
  int ctl_port = *control
                     ? (ctl.bind_to_port("127.0.0.1", static_cast<int>(*control)) ? static_cast<int>(*control) : -1)
                     : ctl.bind_to_any_port("127.0.0.1");
  if (ctl_port <= 0) return Fail("cannot listen for the control endpoint");
  std::jthread serving([&] { ctl.listen_after_bind(); });

  json d = n->Describe();
  d["control"] = "http://127.0.0.1:" + std::to_string(ctl_port);
  d["pid"] = static_cast<int64_t>(::getpid());
  fs::path ca = fs::absolute(fs::path(*state) / "ca.pem");
  d["ca_file"] = ca.string();
  if (auto st = WriteFile(ca, n->CA().CACertPEM); !st) return Fail(st.error().What());
  if (!reg_key->empty()) {
    if (reg_root->empty()) return Fail("-registry needs -registry-root");
    if (auto st = WriteRegistry(*reg_root, *reg_key, d, ca.string()); !st) return Fail(st.error().What());
  }
  // Written last: a harness that sees this file may use everything it names.
  if (auto st = WriteFile(fs::path(*state) / kStateFile, d.dump(2) + "\n"); !st) return Fail(st.error().What());
  std::printf("fake WhatsApp network at %s, control %s\n", std::string(d["websocket_url"]).c_str(),
              std::string(d["control"]).c_str());
  std::printf("the simulated phone is +%s; send test messages to +%s\n", std::string(d["phone"]).c_str(),
              std::string(d["recipient"]).c_str());
  std::fflush(stdout);

  auto [ctx, release] = velqor::platform::NotifyInterrupt(base::Context::Background());
  ctx.WaitDone();
  release();
  ctl.stop();
  serving.join();
  std::error_code ec;
  fs::remove(fs::path(*state) / kStateFile, ec);
  return 0;
}

// The QR text of the one number the service is pairing, as the dashboard draws it.
base::Result<std::string> QRFromService(const std::string& key) {
  auto c = velqor::client::Client::Connect(key);
  if (!c) return base::Fail(base::Wrap("find the service under " + key + " (is it running?)", c.error()));
  auto list = (*c)->Do("GET", "/api/profiles");
  if (!list) return base::Fail(base::Wrap("ask the service for its numbers", list.error()));
  std::vector<std::string> pairing;
  for (const auto& p : list->second.value("profiles", nlohmann::json::array())) {
    if (p.value("state", "") == "pairing") pairing.push_back(p.value("id", ""));
  }
  if (pairing.empty()) {
    return base::Fail(
        base::Error("no number is being paired: choose Link WhatsApp for a number on the dashboard first"));
  }
  if (pairing.size() > 1) {
    return base::Fail(base::Error("several numbers are being paired; give the QR text of the one to scan"));
  }
  auto qr = (*c)->Do("GET", "/api/profiles/" + pairing[0] + "/whatsapp/qr");
  if (!qr) return base::Fail(base::Wrap("ask the service for the QR code", qr.error()));
  std::string code = qr->second.value("qr", "");
  if (code.empty()) return base::Fail(base::Error("the number has no QR code yet; try again in a moment"));
  return code;
}

// Sends one request to a running network's control endpoint and prints the answer.
int Control(const std::string& cmd, const std::vector<std::string>& args) {
  base::FlagSet fl("velqor-fakewa " + cmd);
  auto* state = fl.String("state", "", "the folder given to serve (required)");
  auto* phone = fl.String("phone", "", "scan: the phone number that scans (default: the simulated phone)");
  auto* service = fl.String("service", "HKCU\\Software\\Velqor",
                            "scan: the -registry key of the running service to read the QR code from");
  if (auto r = fl.Parse(args); !r) return Fail(r.error().What() + "\n" + fl.Usage());
  std::ifstream in(fs::path(*state) / kStateFile);
  if (!in) return Fail("no network is running with -state " + *state + " (start velqor-fakewa serve first)");
  json d = json::parse(in, nullptr, false);
  if (d.is_discarded() || !d.contains("control"))
    return Fail("cannot read " + (fs::path(*state) / kStateFile).string());
  httplib::Client cli{d["control"].get<std::string>()};
  cli.set_read_timeout(30, 0);
  std::string qr;
  if (cmd == "scan") {
    if (fl.Args().size() > 1) return Fail("scan takes at most one argument, the QR text");
    if (fl.Args().size() == 1) {
      qr = fl.Args()[0];
    } else {
      auto code = QRFromService(*service);
      if (!code) return Fail(code.error().What());
      qr = *code;
    }
  }
  httplib::Params q;
  if (!phone->empty()) q.emplace("phone", *phone);
  httplib::Result res =
      cmd == "scan" ? cli.Post(httplib::append_query_params("/scan", q), qr, "text/plain") : cli.Get("/" + cmd);
  if (!res) return Fail("the network's control endpoint does not answer: " + httplib::to_string(res.error()));
  std::fputs(res->body.c_str(), res->status == 200 ? stdout : stderr);
  return res->status == 200 ? 0 : 1;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string cmd = "serve";
  if (!args.empty() && !args[0].starts_with("-")) {
    cmd = args[0];
    args.erase(args.begin());
  }
  if (cmd == "serve") return Serve(args);
  if (cmd == "scan" || cmd == "status") return Control(cmd, args);
  return Fail("unknown command " + cmd + " (serve, scan, status)");
}

}  // namespace

// A step that throws (a JSON or file step) ends the program like a failure, after the
// network's destructor has kept its accounts.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
