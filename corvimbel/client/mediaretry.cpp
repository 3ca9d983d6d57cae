// Media retry notifications become MediaRetry events. The client does not decrypt
// the answer; the notification handler acknowledges the notification either way.
#include "corvimbel/client/mediaretry.h"

#include <fmt/format.h>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/notification.h"

namespace corvimbel {

// Reads one of two shapes of answer. With an "error" child only evt.Error is filled and Ciphertext
// and IV stay empty; without one, both encrypted parts must be present or the parse fails.
base::Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::MediaRetry evt;
  evt.Timestamp = ag.UnixTime("t");
  evt.MessageID = ag.String("id");
  // The getter collects failures, so one check covers both reads above it.
  if (!ag.OK()) return base::Fail(ag.Error());

  auto [rmr, ok] = node.GetOptionalChildByTag("rmr");
  if (!ok) return base::Fail(ElementMissingError{"rmr", "retry notification"}.AsError());
  auto rag = rmr.AttrGetter();
  evt.ChatID = rag.JID("jid");
  evt.FromMe = rag.Bool("from_me");
  evt.SenderID = rag.OptionalJIDOrEmpty("participant");
  if (!rag.OK()) return base::Fail(base::Wrap("missing attributes in <rmr> tag", rag.Error()));

  // Tested before the encrypted parts, since an error answer need not carry them. A child with
  // code "2" gives MediaRetryError{2}.
  if (auto [err, has_err] = node.GetOptionalChildByTag("error"); has_err) {
    // A code that is missing or not a number reads as 0; it is not worth refusing the answer.
    auto eag = err.AttrGetter();
    evt.Error = events::MediaRetryError{static_cast<int>(eag.OptionalInt("code"))};
    return evt;
  }

  std::string place = fmt::format("retry notification {}", evt.MessageID);
  auto [enc_p, has_p] = node.GetOptionalChildByTag("encrypt", "enc_p");
  // Content that is not bytes gives a null pointer here and is reported just like a missing
  // element.
  const binary::Bytes* ciphertext = has_p ? enc_p.Content.AsBytes() : nullptr;
  if (!ciphertext) return base::Fail(ElementMissingError{"enc_p", place}.AsError());
  auto [enc_iv, has_iv] = node.GetOptionalChildByTag("encrypt", "enc_iv");
  const binary::Bytes* iv = has_iv ? enc_iv.Content.AsBytes() : nullptr;
  if (!iv) return base::Fail(ElementMissingError{"enc_iv", place}.AsError());
  evt.Ciphertext.assign(ciphertext->begin(), ciphertext->end());
  evt.IV.assign(iv->begin(), iv->end());
  return evt;
}

void Notifications::handleMediaRetryNotification(const base::Context&, const binary::Node& node) {
  auto evt = parseMediaRetryNotification(node);
  if (!evt) {
    log_->Warnf("Failed to parse media retry notification: {}", evt.error().What());
    return;
  }
  // Handlers share one const event; evt is moved from and must not be read after this line.
  DispatchEvent(Event(std::make_shared<const events::MediaRetry>(std::move(*evt))));
}

}  // namespace corvimbel
