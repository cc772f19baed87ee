/*
 * Maps the software name from an instance's nodeinfo to a SourceSoftware value and supplies the
 * fixed texts used for it and for other enums in JSON, logs and metrics. Its main job is
 * append_event_json, which writes a NormalizedEvent as a single JSON object with keys in a fixed
 * order. Every string goes through append_json_string, while the optional raw payload is copied as
 * it is. encode_event_json wraps that in a Result.
 */
#include "vellumtide/core/model.hpp"

#include <array>
#include <charconv>

#include "vellumtide/core/ascii.hpp"

namespace vellumtide::core {

SourceSoftware SourceSoftware::from_nodeinfo_name(std::string_view name) {
  // No known name is longer than 16 bytes, and longer input would not fit the buffer, so it is
  // Unknown at once; matching ignores ASCII case.
  if (name.empty() || name.size() > 16) return Unknown;
  std::array<char, 16> lowered{};
  for (std::size_t i = 0; i < name.size(); ++i) lowered[i] = ascii_lower(name[i]);
  const std::string_view n(lowered.data(), name.size());
  if (n == "mastodon") return Mastodon;
  if (n == "pleroma") return Pleroma;
  if (n == "akkoma") return Akkoma;
  if (n == "gotosocial") return GoToSocial;
  // These five names all map to Misskey.
  if (n == "misskey" || n == "calckey" || n == "sharkey" || n == "firefish" || n == "iceshrimp")
    return Misskey;
  if (n == "pixelfed") return Pixelfed;
  return Unknown;
}

std::string_view SourceSoftware::json_text() const {
  // Indexed by value_, so entry order must match the values 0 to 6; only this table spells
  // GoToSocial as go_to_social.
  static constexpr std::string_view kTexts[] = {"mastodon", "pleroma",  "akkoma", "go_to_social",
                                                "misskey",  "pixelfed", "unknown"};
  return kTexts[value_];
}

std::string_view SourceSoftware::log_text() const {
  static constexpr std::string_view kTexts[] = {"Mastodon", "Pleroma",  "Akkoma", "GoToSocial",
                                                "Misskey",  "Pixelfed", "Unknown"};
  return kTexts[value_];
}

std::string_view SourceSoftware::metric_label() const {
  static constexpr std::string_view kTexts[] = {"mastodon", "pleroma",  "akkoma", "gotosocial",
                                                "misskey",  "pixelfed", "unknown"};
  return kTexts[value_];
}

std::string_view json_text(EventKind kind) {
  static constexpr std::string_view kTexts[] = {"create", "boost", "edit", "delete"};
  return kTexts[static_cast<int>(kind)];
}

std::string_view json_text(Visibility visibility) {
  static constexpr std::string_view kTexts[] = {"public", "unlisted", "other"};
  return kTexts[static_cast<int>(visibility)];
}

std::string CoreError::to_string() const {
  // kind indexes the prefixes, so each error kind gets a fixed tag before its detail text.
  static constexpr std::string_view kPrefixes[] = {"normalize: ", "ipc frame: ", "io: ", "json: "};
  std::string out(kPrefixes[static_cast<int>(kind)]);
  out += detail;
  return out;
}

// Bytes from 0x20 up, non-ASCII included, pass through unchanged, so the result is valid JSON only
// if the input is valid UTF-8.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Pending plain bytes are flushed before each escape, so long clean stretches go out in one
    // append.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case 0x08:
        out.append("\\b");
        break;
      case 0x09:
        out.append("\\t");
        break;
      case 0x0A:
        out.append("\\n");
        break;
      case 0x0C:
        out.append("\\f");
        break;
      case 0x0D:
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Lays out the shortest round-trip digits in plain decimal when the point lies in (-5, 16],
// otherwise in exponent form. For example, 2.5e-7 has point -6 and prints "2.5e-7".
void append_json_double(std::string& out, double value) {
  char buf[32];
  const char* const end =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') out.push_back(*p++);
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);
  const int point = exponent + 1;  // digits before the decimal point; negative: zeros after it
  const std::string_view d(digits, static_cast<std::size_t>(n));
  // Example: 3.0 has digits "3" and point 1, giving "3.0".
  if (point >= n && point <= 16) {
    out.append(d).append(static_cast<std::size_t>(point - n), '0').append(".0");
  } else if (point > 0 && point <= 16) {
    const auto whole = static_cast<std::size_t>(point);
    out.append(d.substr(0, whole)).append(1, '.').append(d.substr(whole));
  } else if (point > -5 && point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(d);
  } else {
    out.push_back(d[0]);
    if (n > 1) out.append(1, '.').append(d.substr(1));
    out.push_back('e');
    char exp[8];
    out.append(exp, std::to_chars(exp, exp + sizeof exp, point - 1).ptr);
  }
}

namespace {

template <class Int>
void append_decimal(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_key(std::string& out, std::string_view key_with_quotes_and_colon) {
  out.append(key_with_quotes_and_colon);
}

void append_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, list[i]);
  }
  out.push_back(']');
}

void append_optional(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  append_key(out, key);
  append_json_string(out, *v);
}

// The estimate lets append_event_json reserve once: a fixed 320 bytes for keys and scalars, the
// URL counted twice, an extra eighth for escapes on long optional texts, and 3 bytes per list item
// for quotes and comma.
std::size_t size_hint(const NormalizedEvent& e) {
  std::size_t n = 320 + e.source_instance.size() + e.author_instance.size() + e.account.size() +
                  e.url.size() * 2 + e.id.size();
  for (const auto* o : {&e.in_reply_to_url, &e.text, &e.spoiler_text, &e.raw})
    if (*o) n += (*o)->size() + (*o)->size() / 8;
  for (const auto& t : e.tags) n += t.size() + 3;
  for (const auto& m : e.mention_handles) n += m.size() + 3;
  return n;
}

}  // namespace

// Appends without clearing, so out may already hold text. An absent optional drops its key
// entirely, while lists are always written, as [] when empty.
void append_event_json(const NormalizedEvent& e, std::string& out) {
  out.reserve(out.size() + size_hint(e));
  out.append("{\"time_us\":");
  append_decimal(out, e.time_us);
  out.append(",\"kind\":\"");
  out.append(json_text(e.kind));
  out.append("\",\"source_instance\":");
  append_json_string(out, e.source_instance);
  out.append(",\"author_instance\":");
  append_json_string(out, e.author_instance);
  out.append(",\"account\":");
  append_json_string(out, e.account);
  out.append(",\"source_software\":\"");
  out.append(e.source_software.json_text());
  out.append("\",\"url\":");
  append_json_string(out, e.url);
  out.append(",\"id\":");
  append_json_string(out, e.id);
  append_optional(out, ",\"in_reply_to_url\":", e.in_reply_to_url);
  append_optional(out, ",\"boost_of_url\":", e.boost_of_url);
  append_optional(out, ",\"text\":", e.text);
  out.append(",\"languages\":");
  append_string_list(out, e.languages);
  out.append(e.sensitive ? ",\"sensitive\":true" : ",\"sensitive\":false");
  append_optional(out, ",\"spoiler_text\":", e.spoiler_text);
  out.append(",\"visibility\":\"");
  out.append(json_text(e.visibility));
  out.append("\",\"tags\":");
  append_string_list(out, e.tags);
  out.append(",\"mention_handles\":");
  append_string_list(out, e.mention_handles);
  out.append(",\"media_count\":");
  append_decimal(out, e.media_count);
  // raw is copied without escaping, so it must already be a JSON value.
  if (e.raw) {
    out.append(",\"raw\":");
    out.append(*e.raw);
  }
  out.push_back('}');
}

// This function never returns the JsonError alternative; encoding here cannot fail.
Result<EncodedEvent, JsonError> encode_event_json(const NormalizedEvent& event) {
  EncodedEvent out;
  append_event_json(event, out);
  return out;
}

}  // namespace vellumtide::core
