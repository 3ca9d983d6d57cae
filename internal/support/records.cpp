#include "internal/support/records.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/json.h"

namespace velqor::support {

namespace {

using nlohmann::json;

// base's reader, with the lists of records the support server answers.
struct Reader : base::JSONReader {
  explicit Reader(const json& o) : base::JSONReader{o} {}
  template <class T, class F>
  void List(std::string_view name, std::vector<T>& out, F each) {
    const json* v = Get(name);
    if (!v) return;
    if (!v->is_array()) {
      ok = false;
      return;
    }
    for (const auto& e : *v) {
      T item;
      if (e.is_null()) {
        out.push_back(item);
        continue;
      }
      if (!e.is_object() || !each(e, item)) {
        ok = false;
        return;
      }
      out.push_back(std::move(item));
    }
  }
};

bool FileFrom(const json& o, SupportFileInfo& f) {
  Reader r{o};
  r.Int("id", f.ID);
  r.Text("name", f.Name);
  r.Text("mime", f.Mime);
  r.Int("size", f.Size);
  return r.ok;
}

bool MessageFrom(const json& o, SupportMessage& m) {
  Reader r{o};
  r.Int("id", m.ID);
  r.Text("kind", m.Kind);
  r.Text("author", m.Author);
  r.Text("at", m.At);
  r.Text("body", m.Body);
  r.Text("via", m.Via);
  r.List("files", m.Files, FileFrom);
  return r.ok;
}

bool TicketFrom(const json& o, SupportTicket& t) {
  Reader r{o};
  r.Int("id", t.ID);
  r.Text("kind", t.Kind);
  r.Text("what", t.What);
  r.Text("status", t.Status);
  r.Bool("can_reply", t.CanReply);
  r.Text("created_at", t.CreatedAt);
  r.Text("updated_at", t.UpdatedAt);
  r.Text("source", t.Source);
  r.Text("last_from", t.LastFrom);
  r.Int("unread", t.Unread);
  r.Text("preview", t.Preview);
  return r.ok;
}

std::optional<json> Object(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return std::nullopt;
  if (j->is_null()) return json::object();
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

std::optional<SupportList> decodeList(std::string_view text) {
  auto o = Object(text);
  if (!o) return std::nullopt;
  SupportList l;
  Reader r{*o};
  r.List("tickets", l.Tickets, TicketFrom);
  r.Int("unread", l.Unread);
  if (!r.ok) return std::nullopt;
  return l;
}

std::optional<SupportThread> decodeThread(std::string_view text) {
  auto o = Object(text);
  if (!o) return std::nullopt;
  SupportThread t;
  Reader r{*o};
  if (const json* tk = r.Get("ticket")) {
    if (!tk->is_object() || !TicketFrom(*tk, t.Ticket)) return std::nullopt;
  }
  r.List("messages", t.Messages, MessageFrom);
  r.Int("unread", t.Unread);
  if (!r.ok) return std::nullopt;
  return t;
}

std::optional<int64_t> decodeNewID(std::string_view text) {
  auto o = Object(text);
  if (!o) return std::nullopt;
  int64_t id = 0;
  Reader r{*o};
  r.Int("id", id);
  if (!r.ok) return std::nullopt;
  return id;
}

}  // namespace velqor::support
