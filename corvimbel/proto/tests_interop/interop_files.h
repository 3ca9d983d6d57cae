// The interop schema files, reached through one generated type each so that the
// linker keeps every file's registration in the test binary.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "instamadilloAddMessage/InstamadilloAddMessage.pb.h"
#include "instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.pb.h"
#include "instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.pb.h"
#include "instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.pb.h"
#include "instamadilloCoreTypeLink/InstamadilloCoreTypeLink.pb.h"
#include "instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.pb.h"
#include "instamadilloCoreTypeText/InstamadilloCoreTypeText.pb.h"
#include "instamadilloDeleteMessage/InstamadilloDeleteMessage.pb.h"
#include "instamadilloSupplementMessage/InstamadilloSupplementMessage.pb.h"
#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "instamadilloXmaContentRef/InstamadilloXmaContentRef.pb.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waArmadilloXMA/WAArmadilloXMA.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace corvimbel::proto::interop_test {

// Turns a full type name into a new message, either empty or filled from text format. Lookups run
// by name against protobuf's generated pool, which knows a schema only if its generated code was
// linked in and registered. NewMessage therefore calls the file list before searching, and
// FromText goes through NewMessage, so callers need no setup step. Each returned message belongs
// to the caller, who must check it for null first.
inline const std::vector<const google::protobuf::FileDescriptor*>& InteropFiles() {
  // Built on the first call and then shared by every source file that includes this header,
  // because the function is inline. The descriptors belong to the generated pool and must not be
  // deleted.
  static const std::vector<const google::protobuf::FileDescriptor*> files = {
      WAMsgTransport::MessageTransport::descriptor()->file(),
      WAMsgApplication::MessageApplication::descriptor()->file(),
      WAMultiDevice::MultiDevice::descriptor()->file(),
      InstamadilloTransportPayload::TransportPayload::descriptor()->file(),
      WAArmadilloXMA::ExtendedContentMessage::descriptor()->file(),
      WAConsumerApplication::ConsumerApplication::descriptor()->file(),
      WAMediaTransport::WAMediaTransport::descriptor()->file(),
      WAArmadilloApplication::Armadillo::descriptor()->file(),
      InstamadilloAddMessage::AddMessagePayload::descriptor()->file(),
      InstamadilloDeleteMessage::DeleteMessagePayload::descriptor()->file(),
      InstamadilloCoreTypeText::Text::descriptor()->file(),
      InstamadilloCoreTypeLink::Link::descriptor()->file(),
      InstamadilloCoreTypeCollection::Collection::descriptor()->file(),
      InstamadilloCoreTypeActionLog::ActionLog::descriptor()->file(),
      InstamadilloCoreTypeAdminMessage::AdminMessage::descriptor()->file(),
      InstamadilloCoreTypeMedia::Media::descriptor()->file(),
      InstamadilloXmaContentRef::XmaContentRef::descriptor()->file(),
      InstamadilloSupplementMessage::SupplementMessagePayload::descriptor()->file(),
  };
  return files;
}

// A new, empty message of the registered type with this full name (null when unknown).
inline std::unique_ptr<google::protobuf::Message> NewMessage(std::string_view full_name) {
  // The result is dropped on purpose: the call itself is the reference that ties the schemas to
  // this lookup.
  InteropFiles();
  // Nested types are found by their dotted schema name, such as
  // "WAMsgTransport.MessageTransport.Payload", not by the underscored C++ class name.
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return nullptr;
  // The prototype is a shared default instance owned by the factory. Only the object made by New()
  // is the caller's to change and free.
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// The message of that type written in the protocol-buffer text format (null when the
// text does not parse).
inline std::unique_ptr<google::protobuf::Message> FromText(std::string_view full_name, std::string_view text) {
  auto m = NewMessage(full_name);
  // The null test must come first, since the parser writes into the message. Empty text is valid
  // and yields an empty message; on a parse error the partly filled message is discarded.
  if (m == nullptr || !google::protobuf::TextFormat::ParseFromString(std::string(text), m.get())) return nullptr;
  return m;
}

}  // namespace corvimbel::proto::interop_test
