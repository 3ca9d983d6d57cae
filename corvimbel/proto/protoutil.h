// Small helpers every schema user shares: reading enum numbers that the closed proto2
// enums do not list, the one serialise/parse pair that reports a missing required field
// by name, and the legacy descriptor views (index paths, gzip-compressed file
// descriptor).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/error.h"

namespace corvimbel::proto {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Text of a parse that the wire data itself breaks (also: nested deeper than the
// run time's recursion limit).
extern const base::Error ErrInvalidWireFormat;  // "proto: cannot parse invalid wire-format data"
// Typed payload of a missing-required-field error: the field's full name.
struct RequiredNotSet {
  std::string field;  // e.g. "WAWebProtobufsLidMigrationSyncPayload.LIDMigrationMapping.assignedLid"
};

// ---- Enums -------------------------------------------------------------------------
// Debian's protobuf keeps proto2 enums closed: a number that the enum does not list is
// not stored in the field but kept among the unknown fields (and written back). These
// readers see both.

// True when the singular enum field is set, either to a listed value or to an unlisted
// number kept among the unknown fields.
bool HasEnum(const Message& m, const FieldDescriptor* field);
// The number of a singular enum field: the listed value when set, else the last
// unlisted number kept for the field, else the field's default (the enum's first
// listed value).
int EnumNumber(const Message& m, const FieldDescriptor* field);
// The same by field name; a name that is not a singular enum field of m reads as 0.
int EnumNumber(const Message& m, std::string_view field_name);
// Every number of a repeated enum field: the listed values in their order, followed by
// the unlisted ones in the order they were read (packed or not).
std::vector<int> RepeatedEnumNumbers(const Message& m, const FieldDescriptor* field);
// The value's name, or its number in decimal when the enum lists no such value.
std::string EnumName(const EnumDescriptor* e, int number);
// Reads an enum value from JSON text: its name in quotes or a bare (possibly negative)
// number, listed or not.
base::Result<int> EnumFromJSON(const EnumDescriptor* e, std::string_view json);

// ---- Serialising and parsing -------------------------------------------------------
// The first required field (depth first, in declaration order) that is not set, as its
// full name; empty when every required field down the tree is set. A required enum
// field that holds an unlisted number counts as set.
std::string FindMissingRequired(const Message& m);

// Serialises m after checking that every required field is set; fails with
// "proto: required field <full name> not set" (typed RequiredNotSet) otherwise.
base::Result<std::string> Marshal(const Message& m);
// Parses data into m (cleared first), with the run time's recursion limit. Fails with
// ErrInvalidWireFormat on malformed data, or with the required-field error above; m is
// left cleared on failure.
base::Status Unmarshal(std::string_view data, Message* m);

template <class M>
base::Result<M> Parse(std::string_view data) {
  M m;
  if (auto st = Unmarshal(data, &m); !st) return std::unexpected(st.error());
  return m;
}

// The message, or its empty default instance for an absent (null) one, so that reading
// through an absent reference gives the fields' defaults: OrDefault(ref).directpath().
template <class M>
const M& OrDefault(const M* m) {
  return m ? *m : M::default_instance();
}

// The message in the protocol-buffer text format on one line.
std::string Text(const Message& m);

// ---- Legacy descriptor views -------------------------------------------------------
// Index path of a message inside its file: [i] for the i-th top-level message, then the
// nested indexes ([5] for the sixth message, [1, 0] for its first nested message).
std::vector<int> IndexPath(const Descriptor* d);
// Index path of an enum: [i] for a top-level enum, else the parent message's path
// followed by the enum's index inside it ([1, 0] for Command.CommandType).
std::vector<int> IndexPath(const EnumDescriptor* e);
// The file's serialised FileDescriptorProto compressed with gzip; made once per file
// on first request (safe from several threads) and kept for the life of the process.
const std::string& GzippedFileDescriptor(const FileDescriptor* f);

}  // namespace corvimbel::proto
