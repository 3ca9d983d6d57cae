/*
 * Turns numeric connect-failure and ban codes into English text and builds the ban notice from
 * them. Both reason types join the number and its Text in String, and TemporaryBan::String embeds
 * the result of TempBanReason::String.
 */
#include "corvimbel/events/connection.h"

#include <string>

namespace corvimbel::events {

std::string_view ConnectFailureReason::Text() const {
  switch (Code) {
    case 401:
      return "logged out from another device";
    case 402:
      return "account temporarily banned";
    case 403:
      return "primary device was logged out";
    case 405:
      return "client is out of date";
    case 406:
      return "logged out for unknown reason";
    case 409:
      return "client user agent was rejected";
    case 413:
      return "messenger crypto auth token has expired";
    case 414:
      return "messenger crypto auth token is invalid";
    // 500 and 503 have named constants but no text here, so they land in this branch too.
    default:
      return "unknown error";
  }
}

std::string ConnectFailureReason::String() const { return std::to_string(Code) + ": " + std::string(Text()); }

// 402 is left out, since a temporary ban does not count as a logout.
bool ConnectFailureReason::IsLoggedOut() const { return Code == 401 || Code == 403 || Code == 406; }

std::string_view TempBanReason::Text() const {
  switch (Code) {
    case 101:
      return "you sent too many messages to people who don't have you in their address books";
    case 102:
      return "too many people blocked you";
    case 103:
      return "you created too many groups with people who don't have you in their address books";
    case 104:
      return "you sent the same message to too many people";
    case 106:
      return "you sent too many messages to a broadcast list";
    // A default-constructed reason has code 0 and ends here.
    default:
      return "you may have violated the terms of service (unknown error)";
  }
}

std::string TempBanReason::String() const { return std::to_string(Code) + ": " + std::string(Text()); }

std::string TemporaryBan::String() const {
  // Zero drops the expiry sentence; 90 seconds instead ends the text with "The ban expires in
  // 1m30s".
  if (Expire == base::Duration::zero()) return "You've been temporarily banned: " + Code.String();
  return "You've been temporarily banned: " + Code.String() + ". The ban expires in " + base::FormatDuration(Expire);
}

}  // namespace corvimbel::events
