/*
 * Turns a marked caption into the message text sent for a voucher. The values are cut out of the
 * caption by their bracketed tags, a built-in body is chosen by voucher type, one option is taken
 * from each choice group, and the placeholders are then filled from the values. The bodies,
 * patterns and random generator are function-local statics, built on first use and kept for the
 * life of the program, so references to the bodies stay valid.
 */
#include "internal/templates/templates.h"

#include <re2/re2.h>

#include <array>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/regex.h"

namespace velqor::templates {
namespace {

// The order matters: Parse looks for each tag only after the one it found before, so this must be
// the order in which tags stand in a caption.
constexpr std::array<std::string_view, 8> kKeys = {"VoucherNo", "Date",         "Amount",      "Balance",
                                                   "PartyName", "CustomerName", "CompanyName", "Narration"};

const RE2& PlaceholderPattern() {
  static const RE2 re(R"(\[([A-Za-z]+)\])");
  return re;
}

const RE2& ChoicePattern() {
  // At least one bar is required, so "{Dear}" is left as plain text. Braces are barred inside a
  // group, so groups cannot nest, but an option may be empty.
  static const RE2 re(R"(\{([^{}|]*(?:\|[^{}|]*)+)\})");
  return re;
}

using Bodies = std::unordered_map<std::string_view, std::string>;

// The reminder's [BillList] is not among kKeys, so Parse never yields it; it is filled only when
// the Values given to Render hold it.
const Bodies& BuiltIn() {
  static const Bodies bodies = {
      {"sale",
       "Dear [CustomerName],\nPlease find your invoice [VoucherNo] dated [Date] for amount [Amount].\nThank "
       "you,\n[CompanyName]"},
      {"receipt",
       "Dear [CustomerName],\nWe have received [Amount] on [Date] (receipt [VoucherNo]).\nThank you,\n[CompanyName]"},
      {"payment",
       "Dear [CustomerName],\nPayment [VoucherNo] dated [Date] of [Amount] has been made.\nRegards,\n[CompanyName]"},
      {"credit_note",
       "Dear [CustomerName],\nPlease find credit note [VoucherNo] dated [Date] for [Amount].\nRegards,\n[CompanyName]"},
      {"debit_note",
       "Dear [CustomerName],\nPlease find debit note [VoucherNo] dated [Date] for [Amount].\nRegards,\n[CompanyName]"},
      {"sales_order",
       "Dear [CustomerName],\nPlease find sales order [VoucherNo] dated [Date] for [Amount].\nRegards,\n[CompanyName]"},
      {"purchase",
       "Dear [CustomerName],\nPlease find purchase voucher [VoucherNo] dated [Date] for "
       "[Amount].\nRegards,\n[CompanyName]"},
      {"pos",
       "Dear [CustomerName],\nThank you for your purchase. Please find your bill [VoucherNo] dated [Date] for "
       "[Amount].\nRegards,\n[CompanyName]"},
      {"purchase_order",
       "Dear [CustomerName],\nPlease find our purchase order [VoucherNo] dated [Date] for "
       "[Amount].\nRegards,\n[CompanyName]"},
      {"delivery_note",
       "Dear [CustomerName],\nYour goods are on their way. Please find delivery note [VoucherNo] dated "
       "[Date].\nRegards,\n[CompanyName]"},
      {"receipt_note",
       "Dear [CustomerName],\nWe have received the goods against receipt note [VoucherNo] dated [Date]. Thank "
       "you.\nRegards,\n[CompanyName]"},
      {"journal",
       "Dear [CustomerName],\nJournal entry [VoucherNo] dated [Date] for [Amount] has been recorded in your "
       "account.\nRegards,\n[CompanyName]"},
      {"contra",
       "Dear [CustomerName],\nContra entry [VoucherNo] dated [Date] for [Amount] has been "
       "recorded.\nRegards,\n[CompanyName]"},
      {"stock_journal", "Stock journal [VoucherNo] dated [Date] has been recorded.\n[CompanyName]"},
      {"quotation",
       "Dear [CustomerName],\nPlease find our quotation [VoucherNo] dated [Date] for "
       "[Amount].\nRegards,\n[CompanyName]"},
      {"ledger",
       "Dear [CustomerName],\nPlease find your account statement for [Date]. The closing balance is "
       "[Balance].\nRegards,\n[CompanyName]"},
      {"reminder",
       "{Dear|Hello} [CustomerName],\n\nThis is a reminder that Rs. [Amount] is overdue to "
       "[CompanyName].\n\n[BillList]\n\nKindly arrange the payment at your earliest convenience. If you have already "
       "paid, please ignore this message.\n\nRegards,\n[CompanyName]"},
      {"outstanding",
       "Dear [CustomerName],\nPlease find your outstanding statement for [Date]. The balance due is [Balance]. Kindly "
       "arrange the payment.\nRegards,\n[CompanyName]"},
  };
  return bodies;
}

const std::string& Generic() {
  static const std::string body =
      "Dear [CustomerName],\nPlease find document [VoucherNo] dated [Date].\nRegards,\n[CompanyName]";
  return body;
}

}  // namespace

// Returns nullopt when the marker is missing, but empty Values when the marker is there and no tag
// is found. Text before the first tag found is dropped, and values are not trimmed.
std::optional<Values> Parse(std::string_view caption) {
  if (!caption.starts_with(kMarker)) return std::nullopt;
  std::string_view body = caption.substr(kMarker.size());
  struct Hit {
    std::string_view key;
    size_t start, end;
  };
  std::vector<Hit> hits;
  size_t p = 0;
  for (std::string_view key : kKeys) {
    std::string tag = "[" + std::string(key) + "]";
    size_t s = body.find(tag, p);
    if (s == std::string_view::npos) continue;
    hits.push_back({key, s, s + tag.size()});
    // Moves on only after a hit, so a missing key does not hide later ones. In "[Amount]5[Date]x"
    // Date is found first, at 9, and Amount is then sought from 15 and missed.
    p = s + tag.size();
  }
  Values values;
  for (size_t i = 0; i < hits.size(); ++i) {
    // A value runs to the next tag found, or to the end. In "[VoucherNo]12[Amount]500" the first
    // tag ends at 11 and the next starts at 13, giving "12"; the last gives "500".
    size_t stop = i + 1 < hits.size() ? hits[i + 1].start : body.size();
    values.insert_or_assign(std::string(hits[i].key), std::string(body.substr(hits[i].end, stop - hits[i].end)));
  }
  return values;
}

// The match is exact and case-sensitive; an unknown type gets the generic body.
const std::string& Default(std::string_view voucher_type) {
  const Bodies& bodies = BuiltIn();
  auto it = bodies.find(voucher_type);
  return it == bodies.end() ? Generic() : it->second;
}

// Calls pick once for each group with the number of options: "{Dear|Hello}" calls pick(2), and a
// result of 1 leaves "Hello".
std::string Spin(std::string_view text, const Pick& pick) {
  return base::ReplaceMatches(text, ChoicePattern(), [&](std::string& out, auto groups) {
    std::string_view inner = groups[1];
    std::vector<std::string_view> options;
    size_t from = 0;
    while (true) {
      size_t bar = inner.find('|', from);
      // Pushing before the test for a bar keeps the last option, even an empty one after a
      // trailing bar.
      options.push_back(inner.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    int n = static_cast<int>(options.size());
    int i = pick(n);
    // A pick outside the range is the caller's fault; keep the first option
    // rather than reading past the list.
    if (i < 0 || i >= n) i = 0;
    out.append(options[static_cast<size_t>(i)]);
  });
}

std::string Render(std::string_view text, const Values& values) {
  return base::ReplaceMatches(text, PlaceholderPattern(), [&](std::string& out, auto groups) {
    auto it = values.find(groups[1]);
    // A placeholder with no value stays in the text, brackets included; one with an empty value
    // disappears.
    out.append(it == values.end() ? groups[0] : std::string_view(it->second));
  });
}

int RandomPick(int n) {
  // The distribution below needs n - 1 to be at least 0.
  if (n <= 1) return 0;
  static base::Mutex mu;
  static std::mt19937_64 gen GUARDED_BY(mu){std::random_device{}()};
  // Drawing a number changes the generator's state, so threads must take turns.
  base::MutexLock lock(mu);
  return std::uniform_int_distribution<int>(0, n - 1)(gen);
}

std::string RenderCaption(std::string_view raw_caption, std::string_view voucher_type, const Pick& pick) {
  auto values = Parse(raw_caption);
  if (!values) return std::string(raw_caption);
  // Spin runs before Render so that braces and bars inside a caption's values are not taken for
  // choices.
  return Render(Spin(Default(voucher_type), pick), *values);
}

}  // namespace velqor::templates
