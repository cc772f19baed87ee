/*
 * Turns a parsed JSON status payload into a NormalizedEvent. normalize_status sends delete events
 * to normalize_delete and every other kind to normalize_post. normalize_post reads the wrapper
 * and, for a boost, the boosted status through StatusMembers, and rejects a payload that lacks
 * url, id or account acct. It then fills the event through the field-rule helpers, lower-casing
 * tag names with a full Unicode lower-case mapping built on the tables from
 * unicode_lower_table.inc. When raw retention is asked for, append_sorted_json writes the payload
 * again with object keys sorted and repeated keys collapsed to their last value, using a
 * thread-local scratch vector.
 */
#include "vellumtide/core/normalizer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "vellumtide/core/ascii.hpp"
#include "vellumtide/core/html_strip.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::core {

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// ---- Unicode lower case ----

struct LowerRun {
  // Start of the run. The run covers count code points spaced stride apart, and each of them
  // lowers to itself plus delta. For example, first 0x100, count 3, stride 2 and delta 1 map
  // 0x100, 0x102 and 0x104 to 0x101, 0x103 and 0x105.
  std::uint32_t first;
  std::uint16_t count;
  std::uint8_t stride;
  // Signed, because a lower-case form may lie below its upper-case one.
  std::int32_t delta;
};
// Inclusive bounds. in_ranges needs the table sorted by first, with no overlaps.
struct CodeRange {
  std::uint32_t first, last;
};

#include "unicode_lower_table.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], std::uint32_t cp) {
  // upper_bound finds the first range that starts after cp, so the range just before it is the
  // only one that can hold cp.
  const auto* it =
      std::upper_bound(std::begin(table), std::end(table), cp,
                       [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
  // With ranges [0x41,0x5A] and [0x61,0x7A], cp 0x5F lands after the first range but beyond its
  // last, so the result is false.
  return it != std::begin(table) && cp <= (it - 1)->last;
}

bool is_case_ignorable(std::uint32_t cp) { return in_ranges(kCaseIgnorable, cp); }
bool is_cased(std::uint32_t cp) { return in_ranges(kCasedOnly, cp); }  // tested on non-ignorables

std::uint32_t simple_lower(std::uint32_t cp) {
  // Same search as in_ranges: the run just before the first run that starts after cp is the only
  // candidate.
  const auto* it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                    [](std::uint32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  --it;
  const std::uint32_t offset = cp - it->first;
  // cp must be a whole number of strides into the run and within count. For example, with first
  // 0x100 and stride 2, cp 0x101 gives offset 1 and stays unchanged.
  if (offset % it->stride != 0 || offset / it->stride >= it->count) return cp;
  // Widened to int64 so that a negative delta is subtracted without unsigned wrap-around.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(cp) + it->delta);
}

// Decodes the character at `i`; a byte that starts no valid sequence decodes as itself (length 1)
// and so is neither cased nor lowered.
std::uint32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  std::uint32_t cp;
  std::size_t bad;
  // A zero length means no valid sequence starts at i.
  len = utf8::decode(s, i, cp, bad);
  if (len != 0) return cp;
  len = 1;
  return static_cast<unsigned char>(s[i]);
}

// Start of the character that ends right before `i` (> 0).
std::size_t previous_start(std::string_view s, std::size_t i) {
  std::size_t j = i - 1;
  // Steps back over at most three continuation bytes, since a UTF-8 character is at most four
  // bytes long.
  for (int k = 0; k < 3 && j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; ++k) --j;
  std::size_t len;
  decode_utf8(s, j, len);
  // If decoding from j does not end exactly at i, for example after stray continuation bytes, byte
  // i-1 counts as a character of its own, matching decode_utf8's one-byte fallback.
  return j + len == i ? j : i - 1;
}

// Unicode's Final_Sigma condition for the capital sigma at [i, end): a cased letter before it and
// none after it, skipping case-ignorable characters on both sides.
bool is_final_sigma(std::string_view s, std::size_t i, std::size_t end) {
  bool cased_before = false;
  // Only the nearest character before the sigma that is not case-ignorable decides. Reaching the
  // start of the text leaves cased_before false.
  for (std::size_t j = i; j > 0;) {
    j = previous_start(s, j);
    std::size_t len;
    const std::uint32_t cp = decode_utf8(s, j, len);
    if (is_case_ignorable(cp)) continue;
    cased_before = is_cased(cp);
    break;
  }
  if (!cased_before) return false;
  // Scans forward from the end of the sigma. The first character that is not case-ignorable
  // decides.
  for (std::size_t k = end; k < s.size();) {
    std::size_t len;
    const std::uint32_t cp = decode_utf8(s, k, len);
    k += len;
    if (is_case_ignorable(cp)) continue;
    return !is_cased(cp);
  }
  // Only case-ignorable characters, or none at all, follow the sigma, so no cased letter comes
  // after it.
  return true;
}

// The full lower-case mapping of a whole text.
std::string to_lower(std::string_view s) {
  // Fast path: ASCII lowers byte for byte, so a pure ASCII text is written in place into a buffer
  // of the same size.
  std::string out(s.size(), '\0');
  std::size_t i = 0;
  for (; i < s.size() && static_cast<unsigned char>(s[i]) < 0x80; ++i) out[i] = ascii_lower(s[i]);
  if (i == s.size()) return out;
  // From the first non-ASCII byte on, lowered characters may change byte length, so the converted
  // prefix is kept and the rest is appended.
  out.resize(i);
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(ascii_lower(c));
      ++i;
      continue;
    }
    std::size_t len;
    const std::uint32_t cp = decode_utf8(s, i, len);
    // A length of 1 on a non-ASCII byte means an invalid sequence, which is copied unchanged.
    if (len == 1) {
      out.push_back(c);
    } else if (cp == 0x3A3) {
      // Writes the final small sigma when Final_Sigma holds, otherwise the ordinary small sigma.
      out.append(is_final_sigma(s, i, i + len) ? "\xCF\x82" : "\xCF\x83");
    } else if (cp == 0x130) {
      out.append("i\xCC\x87");  // the one lower case that is two characters
    } else {
      // Every other character uses the one-to-one mapping from the run table.
      utf8::append(out, simple_lower(cp));
    }
    i += len;
  }
  return out;
}

// ---- Reading the payload ----

// The value of the last member named `key`: a repeated key gives its later value. Nothing when
// the key is absent or `value` is no object.
std::optional<element> get_key(element value, std::string_view key) {
  if (value.type() != element_type::OBJECT) return std::nullopt;
  std::optional<element> found;
  const object obj = value.get_object().value_unsafe();
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() == key) found = it.value();
  return found;
}

// Nothing when the member is absent or is not a JSON string. as_array below does the same for
// arrays.
std::optional<std::string_view> as_string(const std::optional<element>& v) {
  if (!v || v->type() != element_type::STRING) return std::nullopt;
  return v->get_string().value_unsafe();
}

std::optional<array> as_array(const std::optional<element>& v) {
  if (!v || v->type() != element_type::ARRAY) return std::nullopt;
  return v->get_array().value_unsafe();
}

// The members of a status that the event uses, read in one walk over the object (the last of a
// repeated key wins, as with get_key).
struct StatusMembers {
  std::optional<element> id, reblog, url, account, content, in_reply_to_url, visibility, sensitive,
      spoiler_text, language, tags, mentions, media_attachments;

  // A value that is not an object leaves every member empty, so each field reads as absent.
  explicit StatusMembers(element value) {
    if (value.type() != element_type::OBJECT) return;
    const object obj = value.get_object().value_unsafe();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string_view k = it.key();
      std::optional<element>* slot = nullptr;
      // Switching on length first compares each key against at most two names.
      switch (k.size()) {
        case 2:
          if (k == "id") slot = &id;
          break;
        case 3:
          if (k == "url") slot = &url;
          break;
        case 4:
          if (k == "tags") slot = &tags;
          break;
        case 6:
          if (k == "reblog") slot = &reblog;
          break;
        case 7:
          if (k == "account")
            slot = &account;
          else if (k == "content")
            slot = &content;
          break;
        case 8:
          if (k == "language")
            slot = &language;
          else if (k == "mentions")
            slot = &mentions;
          break;
        case 9:
          if (k == "sensitive") slot = &sensitive;
          break;
        case 10:
          if (k == "visibility") slot = &visibility;
          break;
        case 12:
          if (k == "spoiler_text") slot = &spoiler_text;
          break;
        case 15:
          if (k == "in_reply_to_url") slot = &in_reply_to_url;
          break;
        case 17:
          if (k == "media_attachments") slot = &media_attachments;
          break;
        default:
          break;
      }
      // A repeated key overwrites its slot, so the last one wins.
      if (slot) *slot = it.value();
    }
  }
};

// The CoreError converts into the error side of the Result.
Result<NormalizedEvent, CoreError> reject(const char* reason) {
  return CoreError::normalize(reason);
}

template <class Number>
void append_number(std::string& out, Number value) {
  // 32 bytes hold any 64-bit integer: 20 digits plus a sign.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Appends an integer as its digits and any other number as a double (append_json_double). False
// for a value that is no number.
bool append_json_number(std::string& out, element value) {
  switch (value.type()) {
    case element_type::INT64:
      append_number(out, value.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      append_number(out, value.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE:
      append_json_double(out, value.get_double().value_unsafe());
      return true;
    default:
      return false;
  }
}

// ---- Field rules ----

Visibility parse_visibility(std::string_view text) {
  // The comparison is exact and case-sensitive. Any other text, or another case of these words,
  // gives Other.
  if (text == "public") return Visibility::Public;
  if (text == "unlisted") return Visibility::Unlisted;
  return Visibility::Other;
}

// Zero or one entry: the single language string when it is present.
std::vector<std::string> language_list(const std::optional<element>& language) {
  std::vector<std::string> list;
  if (auto s = as_string(language)) list.emplace_back(*s);
  return list;
}

// Entries without a string name are skipped. Names are lower-cased with the full mapping, so a tag
// ending in a capital sigma after a letter gets the final sigma.
std::vector<std::string> collect_tag_names(const std::optional<element>& tags) {
  std::vector<std::string> names;
  const auto arr = as_array(tags);
  if (!arr) return names;
  names.reserve(arr->size());
  for (element tag : *arr)
    if (auto name = as_string(get_key(tag, "name"))) names.push_back(to_lower(*name));
  return names;
}

// An acct without '@' is qualified with the instance the event came from.
std::vector<std::string> collect_mention_handles(const std::optional<element>& mentions,
                                                 std::string_view instance) {
  std::vector<std::string> handles;
  const auto arr = as_array(mentions);
  if (!arr) return handles;
  handles.reserve(arr->size());
  for (element mention : *arr)
    if (auto acct = as_string(get_key(mention, "acct")))
      handles.push_back(qualify_handle(*acct, instance));
  return handles;
}

// The delete payload is the id itself: a string is taken verbatim, an integer as its digits and
// another number as a double. Anything else is rejected.
Result<NormalizedEvent, CoreError> normalize_delete(const StatusInput& input) {
  std::string id;
  if (input.payload.type() == element_type::STRING) {
    id.assign(input.payload.get_string().value_unsafe());
  } else if (!append_json_number(id, input.payload)) {
    return reject("delete payload was not a status id");
  }

  NormalizedEvent e;
  e.time_us = input.time_us;
  e.kind = EventKind::Delete;
  e.source_instance.assign(input.instance);
  e.author_instance.assign(input.instance);
  // The payload names no author, so the account is "?@" plus the instance, and the author instance
  // is the source instance.
  e.account.reserve(2 + input.instance.size());
  e.account.append("?@").append(input.instance);
  e.source_software = input.source_software;
  e.url.reserve(22 + input.instance.size() + id.size());
  e.url.append("https://").append(input.instance).append("/web/statuses/").append(id);
  e.id = std::move(id);
  e.visibility = Visibility::Other;
  return e;
}

Result<NormalizedEvent, CoreError> normalize_post(const StatusInput& input) {
  const StatusMembers outer(input.payload);
  // A missing or null reblog means an ordinary post. Any other reblog value makes a boost.
  const bool boost = outer.reblog && !outer.reblog->is_null();
  std::optional<StatusMembers> boosted;
  if (boost) boosted.emplace(*outer.reblog);
  // For a boost, status refers to the boosted members, otherwise to the wrapper. Both live until
  // the function returns.
  const StatusMembers& status = boost ? *boosted : outer;

  const auto url = as_string(status.url);
  if (!url) return reject("status missing url");
  // The id comes from the wrapper, while url and account come from status, so a boost keeps the
  // wrapper's id but the boosted status's url. The checks run in this order, and the first that
  // fails names the rejection.
  const auto id = as_string(outer.id);
  if (!id) return reject("status missing id");
  if (!status.account) return reject("status missing account");
  const auto acct = as_string(get_key(*status.account, "acct"));
  if (!acct) return reject("account missing acct");

  NormalizedEvent e;
  e.time_us = input.time_us;
  e.kind = boost ? EventKind::Boost
                 : (input.kind == UpstreamKind::StatusUpdate ? EventKind::Edit : EventKind::Create);
  e.source_instance.assign(input.instance);
  e.account = qualify_handle(*acct, input.instance);
  e.author_instance.assign(e.account, e.account.find('@') + 1);
  e.source_software = input.source_software;
  e.url.assign(*url);
  e.id.assign(*id);

  // Non-empty content is stripped of HTML. Missing or empty content gives an empty text for a post
  // but leaves the text absent for a boost.
  if (const auto content = as_string(status.content); content && !content->empty())
    e.text = strip_html(*content);
  else if (!boost)
    e.text.emplace();
  if (const auto reply = as_string(status.in_reply_to_url)) e.in_reply_to_url.emplace(*reply);
  // For a boost, url already holds the boosted status's url.
  if (boost) e.boost_of_url = e.url;
  if (const auto vis = as_string(status.visibility)) e.visibility = parse_visibility(*vis);
  // Only a JSON true counts. An absent member or one of any other type gives false.
  e.sensitive = status.sensitive && status.sensitive->type() == element_type::BOOL &&
                status.sensitive->get_bool().value_unsafe();
  // An empty spoiler text is treated as absent.
  if (const auto spoiler = as_string(status.spoiler_text); spoiler && !spoiler->empty())
    e.spoiler_text.emplace(*spoiler);
  e.languages = language_list(status.language);
  e.tags = collect_tag_names(status.tags);
  e.mention_handles = collect_mention_handles(status.mentions, input.instance);
  // A count is set only when media_attachments is an array. Otherwise it keeps NormalizedEvent's
  // own value.
  if (const auto media = as_array(status.media_attachments))
    e.media_count = static_cast<std::uint32_t>(media->size());
  // raw holds the whole input payload, wrapper included, in sorted form.
  if (input.retain_raw) {
    e.raw.emplace();
    append_sorted_json(*e.raw, input.payload);
  }
  return e;
}

// One member of an object that is being written in key order; `order` is its position in the
// object, so that of equal keys the later one sorts last.
struct SortedMember {
  // Points into the parsed document, so it is valid only while that document lives.
  std::string_view key;
  std::uint32_t order;
  element value;
};

void append_sorted_json_impl(std::string& out, element value, std::vector<SortedMember>& members) {
  switch (value.type()) {
    case element_type::OBJECT: {
      // The vector works as a stack over the recursion: entries below base belong to enclosing
      // objects and this object's entries sit above base.
      const std::size_t base = members.size();
      const object obj = value.get_object().value_unsafe();
      std::uint32_t order = 0;
      for (auto it = obj.begin(); it != obj.end(); ++it)
        members.push_back({it.key(), order++, it.value()});
      // Only this object's slice is sorted. std::sort is not stable, so the position breaks ties
      // and keeps equal keys in arrival order.
      std::sort(members.begin() + static_cast<std::ptrdiff_t>(base), members.end(),
                [](const SortedMember& a, const SortedMember& b) {
                  return a.key != b.key ? a.key < b.key : a.order < b.order;
                });
      out.push_back('{');
      bool comma = false;
      for (std::size_t i = base; i < members.size(); ++i) {
        // Of equal keys, now adjacent in arrival order, only the last is written.
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        const SortedMember m = members[i];  // the vector may grow below
        if (comma) out.push_back(',');
        comma = true;
        append_json_string(out, m.key);
        out.push_back(':');
        append_sorted_json_impl(out, m.value, members);
      }
      out.push_back('}');
      // Drops this object's entries so that the caller's slice ends where it did before.
      members.resize(base);
      break;
    }
    case element_type::ARRAY: {
      out.push_back('[');
      bool comma = false;
      const array arr = value.get_array().value_unsafe();
      for (element item : arr) {
        if (comma) out.push_back(',');
        comma = true;
        append_sorted_json_impl(out, item, members);
      }
      out.push_back(']');
      break;
    }
    case element_type::STRING:
      append_json_string(out, value.get_string().value_unsafe());
      break;
    case element_type::BOOL:
      out.append(value.get_bool().value_unsafe() ? "true" : "false");
      break;
    case element_type::NULL_VALUE:
      out.append("null");
      break;
    // The remaining types are the numeric ones.
    default:
      append_json_number(out, value);
      break;
  }
}

}  // namespace

std::string qualify_handle(std::string_view acct, std::string_view host) {
  std::string handle;
  if (acct.find('@') != std::string_view::npos) {
    handle.assign(acct);
  } else {
    handle.reserve(acct.size() + 1 + host.size());
    handle.append(acct).append(1, '@').append(host);
  }
  return handle;
}

void append_sorted_json(std::string& out, element value) {
  // The members of every object on the current path, reused from call to call.
  thread_local std::vector<SortedMember> members;
  members.clear();
  append_sorted_json_impl(out, value, members);
  // Past 4096 entries the buffer is released after a large payload rather than kept for the
  // thread's lifetime.
  if (members.capacity() > 4096) std::vector<SortedMember>().swap(members);
}

Result<NormalizedEvent, CoreError> normalize_status(const StatusInput& input) {
  // Every other kind, such as a new or updated status, is handled by normalize_post.
  if (input.kind == UpstreamKind::Delete) return normalize_delete(input);
  return normalize_post(input);
}

}  // namespace vellumtide::core
