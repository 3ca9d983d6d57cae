/*
 * Stores the API's secret and port in the registry, and runs the service body on its own thread
 * while the calling thread handles control requests. Cancelling the context is how Execute asks
 * the body to end, and it joins the thread before returning.
 */
#include "internal/winsvc/winsvc.h"

#include <thread>

#include "base/rand.h"

namespace velqor::winsvc {

bool DecodeSecret(const std::string& text, std::string& key) {
  std::string bytes;
  // Sixteen bytes are 32 digits. key is written only on success.
  if (!base::HexDecode(text, bytes) || bytes.size() < 16) return false;
  key = std::move(bytes);
  return true;
}

base::Result<std::string> Handshake::LoadOrCreateSecret() const {
  if (auto r = Reg.CreateKey(Root, Path); !r) return base::Fail(base::Wrap("open registry key", r.error()));
  if (auto text = Reg.GetString(Root, Path, "Secret")) {
    std::string key;
    if (DecodeSecret(*text, key)) return key;
  }
  std::string key = base::SecureRandomBytes(32);
  // A key that could not be stored is not returned; the caller gets the error.
  if (auto w = Reg.SetString(Root, Path, "Secret", base::HexEncode(key)); !w) return base::Fail(w.error());
  return key;
}

base::Status Handshake::PublishPort(uint16_t port) const {
  if (auto r = Reg.CreateKey(Root, Path); !r) return r;
  return Reg.SetDWord(Root, Path, "Port", port);
}

void Handshake::ClearPort() const {
  if (!Reg.KeyExists(Root, Path)) return;
  (void)Reg.DeleteValue(Root, Path, "Port");
}

std::pair<bool, uint32_t> Handler::Execute(const std::vector<std::string>&, base::Chan<Control>& requests,
                                           const std::function<void(StatusReport)>& report) const {
  report({State::StartPending, false});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto result = std::make_shared<base::Chan<base::Error>>(1);
  std::thread body([run = run, ctx = ctx, result] { result->Send(run(ctx)); });
  report({State::Running, true});

  // Wait for whichever comes first: the body's end or a stop request.
  uint32_t code = 0;
  while (true) {
    // The result is checked before the requests, so a body that has already failed gives 1 even
    // with a stop queued.
    if (auto r = result->TryRecv()) {
      cancel();
      code = *r ? 1 : 0;
      break;
    }
    auto c = requests.RecvFor(std::chrono::milliseconds(50));
    if (!c) {
      // An empty receive means either 50 ms without a request or a closed channel; only the latter
      // ends the wait.
      if (!requests.Closed()) continue;
      c = Control::Stop;  // the dispatcher is gone: stop as if asked
    }
    if (*c == Control::Stop || *c == Control::Shutdown) {
      report({State::StopPending, false});
      cancel();
      (void)result->Recv();
      // Whatever the body returns after a stop is dropped.
      code = 0;
      break;
    }
  }
  body.join();
  return {false, code};
}

}  // namespace velqor::winsvc
