#include "internal/api/reply.h"

#include "base/diskfull.h"
#include "base/json.h"

namespace velqor::api {

namespace {
template <class J>
void Write(Response& res, int status, const J& value) {
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.stream = nullptr;
  res.body = base::MarshalJSON(value);
  res.body += '\n';
}
}  // namespace

void writeJSON(Response& res, int status, const nlohmann::json& value) { Write(res, status, value); }
void writeJSON(Response& res, int status, const nlohmann::ordered_json& value) { Write(res, status, value); }

void writeErr(Response& res, int status, std::string_view code, std::string_view message) {
  nlohmann::json v = {{"success", false}, {"code", std::string(code)}, {"message", std::string(message)}};
  writeJSON(res, status, v);
}

void serverError(Response& res, const base::Error& err) {
  // A full disk is the one fault the operator can mend: the answer says so. The
  // request was not accepted, so the caller may send it again once there is room.
  if (err.Is(base::ErrDiskFull)) {
    writeErr(res, 507, "disk_full", base::ErrDiskFull.What());
    return;
  }
  writeErr(res, 500, "internal", "internal error");
}

void notAvailable(Response& res, std::string_view message) { writeErr(res, 501, "not_available", message); }

}  // namespace velqor::api

#include <sstream>

namespace velqor::api {

base::Result<nlohmann::json> decodeJSON(Request& req) {
  auto body = req.Body();
  if (!body) return base::Fail(body.error());
  try {
    // Parsed in place: copies of a body near its limit would double or triple the
    // memory each request needs.
    struct ViewBuf : std::streambuf {
      explicit ViewBuf(std::string_view s) {
        char* p = const_cast<char*>(s.data());  // read only: no put area is set
        setg(p, p, p + s.size());
      }
    } buf(*body);
    std::istream in(&buf);
    nlohmann::json v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return base::Fail(std::string("invalid JSON: ") + e.what());
  }
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t j = 0; j < k.size() && same; ++j) {
      same = std::tolower(static_cast<unsigned char>(k[j])) == std::tolower(static_cast<unsigned char>(name[j]));
    }
    if (same) return &*i;
  }
  return nullptr;
}

}  // namespace velqor::api
