// JSON answers of the API. Every JSON reply goes through writeJSON; failures use the
// envelope {"code","message","success":false}. Included by the package's own files.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "internal/api/http.h"

namespace velqor::api {

// Content type, status, then the value as compact JSON (< > & escaped) and a line
// feed. nlohmann::json objects come out with sorted keys; ordered_json keeps the
// declared order (use it for records with a fixed layout).
void writeJSON(Response& res, int status, const nlohmann::json& value);
void writeJSON(Response& res, int status, const nlohmann::ordered_json& value);
// The failure envelope.
void writeErr(Response& res, int status, std::string_view code, std::string_view message);
// 500 "internal" "internal error"; the error's text is neither sent nor logged. A
// full disk (err.Is(base::ErrDiskFull)) is 507 "disk_full" with what to do about it.
void serverError(Response& res, const base::Error& err);
// 501 "not_available" with a sentence naming the missing component.
void notAvailable(Response& res, std::string_view message);

// The "not available" sentences, by component.
inline constexpr std::string_view kNoDrop = "The drop folder is not available in this build";
inline constexpr std::string_view kNoReminders = "Payment reminders are not available in this build";
inline constexpr std::string_view kNoSafety = "The safety layer is not available in this build";
inline constexpr std::string_view kNoUpdates = "Updates are not available in this build";
inline constexpr std::string_view kNoSupport = "Support is not available in this build.";
inline constexpr std::string_view kNoSupportLog = "The support log is not available in this build";
inline constexpr std::string_view kNoWhatsApp = "WhatsApp connection is not available in this mode";
inline constexpr std::string_view kNoDataDir = "Files cannot be stored in this build";

}  // namespace velqor::api

namespace velqor::api {

// Reads the request body as one JSON value: anything after the first value is not
// read. Fails on an unreadable body, an empty one or bad JSON.
base::Result<nlohmann::json> decodeJSON(Request& req);
// The member of a JSON object by name, matched exactly first and then without regard
// to letter case; nullptr when absent or when obj is not an object.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name);

}  // namespace velqor::api
