// The WhatsApp web client version the library presents, the base client payload and
// the device properties, all fixed at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace corvimbel::store {

struct WAVersionContainer {
  uint32_t Primary = 0, Secondary = 0, Tertiary = 0;
  // "2.3000.1052556849"
  std::string String() const;
  // MD5 of String().
  std::array<uint8_t, 16> Hash() const;
  WAWebProtobufsWa6::ClientPayload::UserAgent::AppVersion ProtoAppVersion() const;
};

// The version in use (2.3000.1052556849) and its hash, computed once.
const WAVersionContainer& GetWAVersion();
const std::array<uint8_t, 16>& GetWAVersionHash();
// The base payload and device properties; callers copy them.
const WAWebProtobufsWa6::ClientPayload& BaseClientPayload();
const WACompanionReg::DeviceProps& DeviceProps();

}  // namespace corvimbel::store
