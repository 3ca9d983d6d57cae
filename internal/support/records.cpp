#include "internal/support/records.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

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

// No answer of the support server comes near this many JSON values (a thread of a
// hundred messages has a few thousand). Past it an answer is refused before it is read
// into a tree: the tree and the records cost many times the text (a 5 MB list of
// empty tickets took more than 600 MB).
constexpr size_t kMaxValues = 100000;

// Counts the values of a document without building it; stops past kMaxValues, and at
// whatever it cannot read (the decoder proper then judges the text as before).
struct ValueCounter : nlohmann::json_sax<json> {
  size_t n = 0;
  bool over = false;
  bool one() {
    over = ++n > kMaxValues;
    return !over;
  }
  bool null() override { return one(); }
  bool boolean(bool) override { return one(); }
  bool number_integer(number_integer_t) override { return one(); }
  bool number_unsigned(number_unsigned_t) override { return one(); }
  bool number_float(number_float_t, const string_t&) override { return one(); }
  bool string(string_t&) override { return one(); }
  bool binary(binary_t&) override { return one(); }
  bool start_object(std::size_t) override { return one(); }
  bool key(string_t&) override { return one(); }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return one(); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

bool TooManyValues(std::string_view text) {
  ValueCounter c;
  try {
    (void)json::sax_parse(text, &c);
  } catch (const std::exception&) {
    return false;  // left to the decoder
  }
  return c.over;
}

std::optional<json> Object(std::string_view text) {
  if (TooManyValues(text)) return std::nullopt;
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
