/*
 * Peels the envelopes off a received message so that Message points at the inner content while
 * RawMessage keeps what arrived. The device-sent envelope is opened first, then a table of
 * wrappers is walked once from top to bottom, each match moving Message one level inward and
 * raising its flags. The content is copied only when context info has to be carried over from
 * RawMessage.
 */
#include "corvimbel/events/message.h"

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel::events {
namespace {

using PB = WAWebProtobufsE2E::Message;
using Wrapper = WAWebProtobufsE2E::FutureProofMessage;

// An inner message keeps the whole received message alive instead of being copied.
std::shared_ptr<const PB> Inner(const std::shared_ptr<const PB>& owner, const PB& inner) {
  // The aliasing constructor shares owner's reference count but yields &inner, so inner must be
  // part of the object that owner keeps alive.
  return std::shared_ptr<const PB>(owner, &inner);
}

}  // namespace

events::Message& Message::UnwrapRaw() {
  Message = RawMessage;
  if (!Message) return *this;

  if (RawMessage->has_devicesentmessage() && RawMessage->devicesentmessage().has_message()) {
    const auto& dsm = RawMessage->devicesentmessage();
    Info.DeviceSentMeta = types::DeviceSentMeta{dsm.destinationjid(), dsm.phash()};
    Message = Inner(RawMessage, dsm.message());
  }

  struct Step {
    bool (PB::*has)() const;
    const Wrapper& (PB::*get)() const;
    // Slots not listed in a row are null, so the loop tests each pointer before writing.
    bool* flags[3];
  };
  const Step steps[] = {
      {&PB::has_botinvokemessage, &PB::botinvokemessage, {&IsBotInvoke}},
      {&PB::has_ephemeralmessage, &PB::ephemeralmessage, {&IsEphemeral}},
      {&PB::has_viewoncemessage, &PB::viewoncemessage, {&IsViewOnce}},
      {&PB::has_viewoncemessagev2, &PB::viewoncemessagev2, {&IsViewOnce, &IsViewOnceV2}},
      {&PB::has_viewoncemessagev2extension,
       &PB::viewoncemessagev2extension,
       {&IsViewOnce, &IsViewOnceV2, &IsViewOnceV2Extension}},
      {&PB::has_lottiestickermessage, &PB::lottiestickermessage, {&IsLottieSticker}},
      {&PB::has_documentwithcaptionmessage, &PB::documentwithcaptionmessage, {&IsDocumentWithCaption}},
      {&PB::has_editedmessage, &PB::editedmessage, {&IsEdit}},
  };
  // For an ephemeral wrapper around a view-once v2 wrapper, the second row sets IsEphemeral and
  // moves Message inward, then the fourth finds the inner wrapper and sets IsViewOnce and
  // IsViewOnceV2.
  for (const auto& step : steps) {
    if (!((*Message).*step.has)()) continue;
    const Wrapper& wrapper = ((*Message).*step.get)();
    if (!wrapper.has_message()) continue;
    Message = Inner(Message, wrapper.message());
    for (bool* flag : step.flags) {
      if (flag) *flag = true;
    }
  }

  // The content is const and may be shared with RawMessage, so the context info goes into a fresh
  // copy.
  if (!Message->has_messagecontextinfo() && RawMessage->has_messagecontextinfo()) {
    auto with_context = std::make_shared<PB>(*Message);
    *with_context->mutable_messagecontextinfo() = RawMessage->messagecontextinfo();
    Message = std::move(with_context);
  }
  return *this;
}

}  // namespace corvimbel::events
