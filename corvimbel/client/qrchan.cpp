// The QR channel: turns the pairing events of one attempt into items for the
// application, shows each code for its lifetime, and closes with the outcome.
#include "corvimbel/client/qrchan.h"

#include <fmt/format.h>

#include "corvimbel/client/connect.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

// Turns one pairing attempt into a queue of items that the application reads. GetQRChannel
// registers an event handler that owns the QRChannel object. HandleEvent starts EmitQRs on a
// client task when codes arrive, passes passkey steps on, and hands a final outcome to CloseWith.
// Handler and emitter share closed_, whose exchange decides which of them closes the queue, and
// stop_, which wakes the emitter from its wait. New secrets travel from the handler to the emitter
// through rotate_adv_.
const base::Error ErrQRAlreadyConnected("GetQRChannel must be called before connecting");
const base::Error ErrQRStoreContainsID("GetQRChannel can only be called when there's no user ID in the client's Store");

namespace {

std::string Describe(const QRChannelItem& it) {
  return fmt::format("{{Event:{} Error:{} Code:{} Timeout:{} PasskeyRequest:{} PasskeyConfirmation:{}}}", it.Event,
                     it.Error ? it.Error.What() : "<nil>", it.Code, base::FormatDuration(it.Timeout),
                     it.PasskeyRequest ? "{...}" : "<nil>", it.PasskeyConfirmation ? "{...}" : "<nil>");
}

QRChannelItem Fixed(const char* event) {
  QRChannelItem it;
  it.Event = event;
  return it;
}

}  // namespace

// Must be held by a shared_ptr: tasks take shared_from_this() to keep the object alive while they
// run. The client is a plain pointer, so it has to outlive them.
class QRChannel : public std::enable_shared_from_this<QRChannel> {
 public:
  // What the channel needs of the client beyond its public operations.
  struct Deps {
    std::shared_ptr<Clock> clock;
    // Starts work on the client's tasks.
    std::function<bool(std::function<void()>)> go;
    // Ends when the connection's end is expected.
    std::function<base::Context()> expected_disconnect;
    std::function<bool()> disconnect_expected;
  };

  QRChannel(Client* cli, Deps deps, base::Context ctx)
      : cli_(cli),
        deps_(std::move(deps)),
        log_(cli->Log()->Sub("QRChannel")),
        ctx_(std::move(ctx)),
        output_(std::make_shared<base::Chan<QRChannelItem>>(8)) {}

  Client* cli_;
  Deps deps_;
  log::LoggerPtr log_;
  base::Context ctx_;
  std::atomic<uint32_t> handler_id_{0};
  // Whoever gets false from exchange(true) owns the closing of output_; everyone else must leave
  // the queue alone.
  std::atomic<bool> closed_{false};
  // Codes are offered without waiting, so a reader who leaves eight items unread makes the next
  // code end the attempt.
  std::shared_ptr<base::Chan<QRChannelItem>> output_;
  Signal stop_;
  // The handler must not block on the emitter: with four rotations already waiting, a fifth is
  // dropped with a warning.
  base::Chan<events::RotateADVSecret> rotate_adv_{4};

  // Waits for room, but not past the channel's own end or the client's.
  void SendWaiting(QRChannelItem item) {
    AnyOf any(ctx_, {cli_->BackgroundContext()});
    (void)output_->Send(std::move(item), any.ctx());
  }

  void RemoveHandler() {
    auto self = shared_from_this();
    // The handler list is held for reading while handlers run; removal needs it for writing.
    deps_.go([self] { self->cli_->RemoveEventHandler(self->handler_id_.load()); });
  }

  void CloseWith(QRChannelItem item) {
    // Raised before the closed_ check, so an emitter in the middle of a 20 or 60 second wait wakes
    // at once.
    stop_.Raise();
    if (closed_.exchange(true)) {
      log_->Debugf("Got status {}, but channel is already closed", Describe(item));
    } else {
      log_->Debugf("Closing channel with status {}", Describe(item));
      SendWaiting(std::move(item));
      output_->Close();
    }
    RemoveHandler();
  }

  // Closes the queue unless someone else did, and ends the connection that shows codes nobody reads.
  void CloseAndDisconnect() {
    if (!closed_.exchange(true)) {
      // No closing item is sent on this path; the reader just sees the queue end.
      output_->Close();
      RemoveHandler();
      cli_->Disconnect();
    }
  }

  void HandleEvent(const Event& evt) {
    // Removal of the handler runs as a separate task, so events can still arrive after the channel
    // has closed.
    if (closed_) {
      log_->Debugf("Dropping event of type {}, channel is closed", evt.Name());
      return;
    }
    if (const auto* qr = evt.As<events::QR>()) {
      log_->Debugf("Received QR code event, starting to emit codes to channel");
      auto self = shared_from_this();
      // The emitter waits out each code's lifetime, which would hold up event handling if it ran
      // here. The task gets its own copy of the codes.
      deps_.go([self, codes = qr->Codes] { self->EmitQRs(codes); });
    } else if (evt.Is<events::QRScannedWithoutMultidevice>()) {
      log_->Debugf("QR code scanned without multidevice enabled");
      SendWaiting(Fixed(QRChannelScannedWithoutMultidevice));
    } else if (const auto* rot = evt.As<events::RotateADVSecret>()) {
      if (!rotate_adv_.TrySend(*rot)) log_->Warnf("Rotate ADV channel didn't accept event");
    } else if (const auto* req = evt.As<events::PairPasskeyRequest>()) {
      QRChannelItem it = Fixed(QRChannelPasskeyRequest);
      it.PasskeyRequest = std::make_shared<const events::PairPasskeyRequest>(*req);
      SendWaiting(std::move(it));
    } else if (const auto* conf = evt.As<events::PairPasskeyConfirmation>()) {
      // The application sees nothing of a skipped handoff unless the automatic confirmation fails.
      if (conf->SkipHandoffUX) {
        log_->Debugf("Sending automatic passkey confirmation");
        if (auto st = cli_->SendPasskeyConfirmation(ctx_); !st) {
          QRChannelItem it = Fixed(QRChannelEventError);
          it.Error = base::Error("failed to send passkey confirmation automatically: " + st.error().What(), st.error());
          SendWaiting(std::move(it));
        }
      } else {
        QRChannelItem it = Fixed(QRChannelPasskeyConfirmation);
        it.PasskeyConfirmation = std::make_shared<const events::PairPasskeyConfirmation>(*conf);
        SendWaiting(std::move(it));
      }
    } else if (const auto* perr = evt.As<events::PairPasskeyError>()) {
      // Unlike PairError below, this error leaves the channel open.
      QRChannelItem it = Fixed(QRChannelEventError);
      it.Error = perr->Error;
      SendWaiting(std::move(it));
    } else if (evt.Is<events::PairSuccess>()) {
      CloseWith(Fixed(QRChannelSuccess));
    } else if (const auto* pe = evt.As<events::PairError>()) {
      QRChannelItem it = Fixed(QRChannelEventError);
      it.Error = pe->Error;
      CloseWith(std::move(it));
    } else if (evt.Is<events::Disconnected>()) {
      CloseWith(Fixed(QRChannelTimeout));
    } else if (evt.Is<events::ClientOutdated>()) {
      CloseWith(Fixed(QRChannelClientOutdated));
    } else if (evt.Is<events::Connected>() || evt.Is<events::LoggedOut>() || evt.Is<events::TemporaryBan>() ||
               evt.Is<events::ConnectFailure>()) {
      CloseWith(Fixed(QRChannelErrUnexpectedEvent));
    }
  }

  void EmitQRs(std::vector<std::string> codes) {
    size_t i = 0;
    while (i < codes.size()) {
      if (closed_) {
        log_->Debugf("QR code channel is closed, exiting QR emitter");
        return;
      }
      // Sixty seconds go to the code that has exactly six left, itself included. With six codes, i
      // = 0 gets 60s and i = 1 to 5 get 20s each, 160s in all.
      base::Duration timeout = codes.size() - i == 6 ? base::Duration(60s) : base::Duration(20s);
      log_->Debugf("Emitting QR code {}/{}", i + 1, codes.size());
      QRChannelItem it = Fixed(QRChannelEventCode);
      it.Code = codes[i];
      it.Timeout = timeout;
      if (!output_->TrySend(std::move(it))) {
        log_->Debugf("Output channel didn't accept code, exiting QR emitter");
        CloseAndDisconnect();
        return;
      }
      auto [timer, cancel] = deps_.clock->After(base::Context::Background(), timeout);
      std::optional<events::RotateADVSecret> rot;
      {
        // An empty result does not say which context ended the wait, so the checks below ask each
        // in turn. If none of them applies, the timer ran out and the next code is due.
        AnyOf any(timer, {ctx_, deps_.expected_disconnect(), stop_.Ctx(), cli_->BackgroundContext()});
        rot = rotate_adv_.Recv(any.ctx());
      }
      cancel();
      if (rot) {
        log_->Debugf("Rotating ADV secrets in remaining QR codes");
        // Starts at i, not i + 1, because the code now on display carries the old secret too.
        for (size_t j = i; j < codes.size(); j++) {
          auto pos = codes[j].find(rot->OldSecret);
          if (pos != std::string::npos) codes[j].replace(pos, rot->OldSecret.size(), rot->NewSecret);
        }
        // i stays put: the rewritten code is emitted again at the same position with a full
        // timeout.
        continue;
      }
      if (ctx_.Done() || cli_->BackgroundContext().Done()) {
        log_->Debugf("Context is done, stopping QR emitter");
        if (!cli_->BackgroundContext().Done())
          CloseAndDisconnect();
        else
          closed_ = true;
        return;
      }
      if (deps_.disconnect_expected()) {
        log_->Debugf("Client is expected to disconnect, stopping QR emitter");
        return;
      }
      if (stop_.IsSet()) {
        log_->Debugf("Got signal to stop QR emitter");
        return;
      }
      i++;
    }
    // An outcome may arrive just as the last code expires; the exchange keeps a second closing
    // item out of the queue.
    if (closed_.exchange(true)) {
      log_->Debugf("Ran out of QR codes, but channel is already closed");
      return;
    }
    log_->Debugf("Ran out of QR codes, closing channel with status {} and disconnecting client", QRChannelTimeout);
    SendWaiting(Fixed(QRChannelTimeout));
    output_->Close();
    RemoveHandler();
    cli_->Disconnect();
  }
};

base::Result<std::shared_ptr<base::Chan<QRChannelItem>>> Client::GetQRChannel(const base::Context& ctx) {
  if (IsConnected()) return base::Fail(ErrQRAlreadyConnected);
  if (store_->ID()) return base::Fail(ErrQRStoreContainsID);
  QRChannel::Deps deps;
  deps.clock = clock_;
  deps.go = [this](std::function<void()> f) { return connection_->tasks_.Go(std::move(f)); };
  deps.expected_disconnect = [this] { return connection_->ExpectedDisconnectCtx(); };
  deps.disconnect_expected = [this] { return connection_->DisconnectExpected(); };
  auto qc = std::make_shared<QRChannel>(this, std::move(deps), ctx);
  // The lambda's copy of qc keeps the channel alive while the handler is registered. The id is
  // known only after registration, hence the atomic field filled in afterwards.
  qc->handler_id_ = AddEventHandler([qc](const Event& evt) { qc->HandleEvent(evt); });
  return qc->output_;
}

}  // namespace corvimbel
