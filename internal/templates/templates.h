// Caption templates: TallyPrime's add-on may send "__TEMPLATE__" and the
// voucher's values under fixed tags instead of wording; the text is made from
// the voucher type's built-in body only when the row is sent.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velqor::templates {

// The marker a template caption starts with (exact case, nothing before it).
inline constexpr std::string_view kMarker = "__TEMPLATE__";

// Key to value, e.g. "VoucherNo" -> "S-12".
using Values = std::map<std::string, std::string, std::less<>>;

// Given the number of options n (n >= 2) of one choice group, returns an index
// in [0, n).
using Pick = std::function<int(int n)>;

// Reads a template caption. Tags are recognised only in the fixed key order
// VoucherNo, Date, Amount, Balance, PartyName, CustomerName, CompanyName,
// Narration; a value runs untrimmed to the next recognised tag. nullopt when
// the caption is not a template (the caller then sends it unchanged).
std::optional<Values> Parse(std::string_view caption);

// The built-in body of a voucher type ("sale", "receipt", ...), or the generic
// body for any other type.
const std::string& Default(std::string_view voucher_type);

// Replaces every choice group "{a|b|...}" (two or more options without braces
// or bars) by the option pick chooses, in one left-to-right pass.
std::string Spin(std::string_view text, const Pick& pick);

// Replaces every "[Key]" (ASCII letters only) whose key is in values; other
// placeholders stay as written. Inserted values are not scanned again.
std::string Render(std::string_view text, const Values& values);

// A pick drawing a fresh uniform index from a process-wide generator; safe to
// call from any thread.
int RandomPick(int n);
// The preview's pick: always the first option.
inline int FirstPick(int) { return 0; }

// Parse, Default, Spin and Render as the queue worker applies them to a raw
// caption: a caption that is not a template comes back unchanged.
std::string RenderCaption(std::string_view raw_caption, std::string_view voucher_type, const Pick& pick);

}  // namespace velqor::templates
