// Reading the updater's records from JSON the way the stored values and the
// manifest were written: member names match exactly first, then without regard to
// letter case; unknown members are ignored; null leaves a field as it is; a member
// of the wrong type makes the whole value unreadable.
#pragma once

#include <optional>
#include <string_view>

#include "internal/updater/updater.h"

namespace velqor::updater {

std::optional<Manifest> decodeManifest(std::string_view text);
std::optional<State> decodeState(std::string_view text);
std::optional<Config> decodeConfig(std::string_view text);

}  // namespace velqor::updater
