// normalize_status and encode_event_json on an arbitrary JSON payload. The first input byte picks
// the road, retain_raw, the software and the time; the rest is the payload text. Checks: no memory
// or UB fault; a normalized event keeps its invariants; its encoding parses as JSON, holds the
// fourteen fixed members and the present optional ones in field order, and reads back as the
// event's own values; raw reads back as the payload (keys sorted, a repeated key's last value).
#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "vellumtide/core/json.hpp"
#include "vellumtide/core/model.hpp"
#include "vellumtide/core/normalizer.hpp"

namespace {

namespace core = vellumtide::core;
using simdjson::dom::element;
using simdjson::dom::element_type;
using vellumtide::fuzz::escaped;

// The host given to normalize_status; check_invariants expects it back as source_instance and
// inside every delete URL.
constexpr std::string_view kInstance = "social.example";

bool is_integer(element v) {
  return v.type() == element_type::INT64 || v.type() == element_type::UINT64;
}
bool is_number(element v) { return is_integer(v) || v.type() == element_type::DOUBLE; }

// An integer comes back as the same integer, a double as the same double (its sign too).
bool same_number(element a, element b) {
  // The number types must match, so an integer that comes back as a double, or the reverse, fails.
  if (a.type() != b.type()) return false;  // simdjson reads uint64 only beyond the int64 range
  switch (a.type()) {
    case element_type::INT64:
      return a.get_int64().value_unsafe() == b.get_int64().value_unsafe();
    case element_type::UINT64:
      return a.get_uint64().value_unsafe() == b.get_uint64().value_unsafe();
    default: {
      const double x = a.get_double().value_unsafe(), y = b.get_double().value_unsafe();
      // The sign test tells -0.0 from 0.0, which compare equal with ==, so a payload -0.0 written
      // back as 0 fails.
      return x == y && std::signbit(x) == std::signbit(y);
    }
  }
}

// `raw` is `payload` written in key order: every object's keys strictly ascending, each holding
// the payload's last value for that key.
bool same_value(element payload, element raw) {
  // Numbers are handled before the switch, which has no number cases and whose default returns
  // true.
  if (is_number(payload)) return is_number(raw) && same_number(payload, raw);
  if (payload.type() != raw.type()) return false;
  switch (payload.type()) {
    case element_type::OBJECT: {
      std::map<std::string_view, element> last;
      const simdjson::dom::object from = payload.get_object().value_unsafe();
      // A later assignment overwrites an earlier one, so for {"a":1,"a":2} the map keeps "a" with
      // 2, the value raw must hold.
      for (auto [k, v] : from) last[k] = v;
      std::size_t n = 0;
      std::optional<std::string_view> prev;
      const simdjson::dom::object to = raw.get_object().value_unsafe();
      for (auto [k, v] : to) {
        // The not-less test also rejects an equal key, so a key repeated in raw fails as well as
        // one out of order, e.g. "b" then "a".
        if (prev && !(*prev < k)) return false;
        prev = k;
        const auto it = last.find(k);
        if (it == last.end() || !same_value(it->second, v)) return false;
        ++n;
      }
      // Every raw key was found in the map and counted once, so the counts are equal only when no
      // payload key is missing from raw.
      return n == last.size();
    }
    case element_type::ARRAY: {
      const auto a = payload.get_array().value_unsafe();
      const auto b = raw.get_array().value_unsafe();
      // Sizes are compared first, so the iterator over b never steps past its end.
      if (a.size() != b.size()) return false;
      auto ib = b.begin();
      for (element x : a) {
        if (!same_value(x, *ib)) return false;
        ++ib;
      }
      return true;
    }
    case element_type::STRING:
      return payload.get_string().value_unsafe() == raw.get_string().value_unsafe();
    case element_type::BOOL:
      return payload.get_bool().value_unsafe() == raw.get_bool().value_unsafe();
    default:
      // Numbers returned earlier and the types are equal here, so only null reaches this case.
      return true;  // null
  }
}

bool is_string(element v, std::string_view want) {
  return v.type() == element_type::STRING && v.get_string().value_unsafe() == want;
}

bool is_string_list(element v, const std::vector<std::string>& want) {
  if (v.type() != element_type::ARRAY) return false;
  const auto arr = v.get_array().value_unsafe();
  // The size check first keeps want[i++] in range.
  if (arr.size() != want.size()) return false;
  std::size_t i = 0;
  for (element x : arr)
    if (!is_string(x, want[i++])) return false;
  return true;
}

bool is_unsigned(element v, std::uint64_t want) {
  // simdjson reads a value up to the int64 maximum as INT64 and only a larger one as UINT64, so
  // both are accepted; a negative INT64 never matches. A time_us of UINT64_MAX arrives as UINT64.
  if (v.type() == element_type::INT64)
    return v.get_int64().value_unsafe() >= 0 &&
           static_cast<std::uint64_t>(v.get_int64().value_unsafe()) == want;
  return v.type() == element_type::UINT64 && v.get_uint64().value_unsafe() == want;
}

void check_invariants(const core::NormalizedEvent& e, const core::StatusInput& in) {
  FUZZ_CHECK(e.source_instance == kInstance);
  FUZZ_CHECK(e.time_us == in.time_us);
  FUZZ_CHECK(e.source_software == in.source_software);
  FUZZ_CHECK(e.languages.size() <= 1);
  FUZZ_CHECK(!e.spoiler_text || !e.spoiler_text->empty());
  // Returns nothing; each failed property aborts through FUZZ_CHECK.
  FUZZ_CHECK(e.account.find('@') != std::string::npos, e.account);
  FUZZ_CHECK(e.author_instance == e.account.substr(e.account.find('@') + 1), e.author_instance);
  // A delete carries no raw, text, boost or media, and its URL is built from the instance and id;
  // the later checks do not apply to it, hence the return.
  if (e.kind == core::EventKind::Delete) {
    FUZZ_CHECK(in.kind == core::UpstreamKind::Delete);
    FUZZ_CHECK(!e.raw && !e.text && !e.boost_of_url && e.media_count == 0);
    FUZZ_CHECK(e.url == "https://" + std::string(kInstance) + "/web/statuses/" + e.id, e.url);
    return;
  }
  FUZZ_CHECK(in.kind != core::UpstreamKind::Delete);
  // raw is present exactly when retain_raw was asked for, whatever the payload.
  FUZZ_CHECK(e.raw.has_value() == in.retain_raw);
  // A boost is the only kind with boost_of_url, which must equal its url; any other non-delete
  // event must carry text.
  FUZZ_CHECK((e.kind == core::EventKind::Boost) == e.boost_of_url.has_value());
  if (e.boost_of_url)
    FUZZ_CHECK(*e.boost_of_url == e.url);
  else
    FUZZ_CHECK(e.text.has_value());
  if (e.kind == core::EventKind::Edit) FUZZ_CHECK(in.kind == core::UpstreamKind::StatusUpdate);
}

void check_encoding(const core::NormalizedEvent& e, const std::string& json, element payload) {
  // One level deeper than the payload, which may already sit at the reader's default limit.
  static simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    (void)p.allocate(1 << 16, 2 * simdjson::DEFAULT_MAX_DEPTH);
    return p;
  }();
  element doc;
  const auto err = parser.parse(json).get(doc);
  FUZZ_CHECK(err == simdjson::SUCCESS,
             std::string(simdjson::error_message(err)) + "\n" + escaped(json));
  FUZZ_CHECK(doc.type() == element_type::OBJECT, escaped(json));

  // The order the encoder must write members in; the indices here are the ones optional_present
  // and the switch below use.
  static constexpr std::string_view kKeys[] = {"time_us",
                                               "kind",
                                               "source_instance",
                                               "author_instance",
                                               "account",
                                               "source_software",
                                               "url",
                                               "id",
                                               "in_reply_to_url",
                                               "boost_of_url",
                                               "text",
                                               "languages",
                                               "sensitive",
                                               "spoiler_text",
                                               "visibility",
                                               "tags",
                                               "mention_handles",
                                               "media_count",
                                               "raw"};
  // True for a fixed member, and for an optional one (indices 8, 9, 10, 13, 18) only when the
  // event's field holds a value.
  const auto optional_present = [&](std::size_t k) {
    switch (k) {
      case 8:
        return e.in_reply_to_url.has_value();
      case 9:
        return e.boost_of_url.has_value();
      case 10:
        return e.text.has_value();
      case 13:
        return e.spoiler_text.has_value();
      case 18:
        return e.raw.has_value();
      default:
        return true;
    }
  };

  // Members are walked in order against kKeys. A member of kKeys skipped over must be absent:
  // going from "id" (7) to "text" (10) requires in_reply_to_url and boost_of_url to be empty.
  std::size_t next = 0;  // index in kKeys of the member expected next
  const simdjson::dom::object members = doc.get_object().value_unsafe();
  for (auto [key, value] : members) {
    while (next < std::size(kKeys) && kKeys[next] != key) {
      FUZZ_CHECK(!optional_present(next),
                 "missing member " + std::string(kKeys[next]) + "\n" + escaped(json));
      ++next;
    }
    // Running off the end means the key is unknown, repeated or out of order, since the search
    // only moves forward.
    FUZZ_CHECK(next < std::size(kKeys),
               "unexpected or repeated member " + std::string(key) + "\n" + escaped(json));
    FUZZ_CHECK(optional_present(next), "member present for an absent field\n" + escaped(json));
    bool ok = false;
    switch (next) {
      case 0:
        ok = is_unsigned(value, e.time_us);
        break;
      case 1:
        ok = is_string(value, core::json_text(e.kind));
        break;
      case 2:
        ok = is_string(value, e.source_instance);
        break;
      case 3:
        ok = is_string(value, e.author_instance);
        break;
      case 4:
        ok = is_string(value, e.account);
        break;
      case 5:
        ok = is_string(value, e.source_software.json_text());
        break;
      case 6:
        ok = is_string(value, e.url);
        break;
      case 7:
        ok = is_string(value, e.id);
        break;
      case 8:
        ok = is_string(value, *e.in_reply_to_url);
        break;
      case 9:
        ok = is_string(value, *e.boost_of_url);
        break;
      case 10:
        ok = is_string(value, *e.text);
        break;
      case 11:
        ok = is_string_list(value, e.languages);
        break;
      case 12:
        ok = value.type() == element_type::BOOL && value.get_bool().value_unsafe() == e.sensitive;
        break;
      case 13:
        ok = is_string(value, *e.spoiler_text);
        break;
      case 14:
        ok = is_string(value, core::json_text(e.visibility));
        break;
      case 15:
        ok = is_string_list(value, e.tags);
        break;
      case 16:
        ok = is_string_list(value, e.mention_handles);
        break;
      case 17:
        ok = is_unsigned(value, e.media_count);
        break;
      case 18:
        ok = same_value(payload, value);
        break;
    }
    FUZZ_CHECK(ok, "member " + std::string(key) + " does not read back\n" + escaped(json));
    // Moving past the matched key makes a second copy of it fail the search.
    ++next;
  }
  // Keys after the last member written must all be absent optional fields; "raw" left out while
  // retain_raw was set fails here.
  for (; next < std::size(kKeys); ++next)
    FUZZ_CHECK(!optional_present(next),
               "missing member " + std::string(kKeys[next]) + "\n" + escaped(json));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no flags byte to read.
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  static simdjson::dom::parser parser;
  element payload;
  // Only payloads that parse as JSON reach the normalizer; others end the run.
  if (core::parse_json(parser, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1))
          .get(payload))
    return 0;

  core::StatusInput in;
  in.instance = kInstance;
  // Bit 7 chooses the largest time so its encoding is read back as UINT64 by is_unsigned.
  in.time_us = (flags & 0x80) ? UINT64_MAX : 1700000000123456;
  in.payload = payload;
  // Two bits modulo 3 give 0, 1 or 2, so value 3 maps to 0 and only valid kinds are cast.
  in.kind = static_cast<core::UpstreamKind>((flags & 3) % 3);
  in.retain_raw = (flags & 4) != 0;
  // Bits 3 to 7 modulo 7 give 0 to 6; bit 7 also picks the time, so the two choices are not
  // independent.
  in.source_software = static_cast<core::SourceSoftware::Value>((flags >> 3) % 7);

  const auto result = core::normalize_status(in);
  if (!result) {
    // A refusal must be a normalize error and nothing else.
    FUZZ_CHECK(result.error().kind == core::CoreError::Kind::Normalize);
    return 0;
  }
  const core::NormalizedEvent& event = result.value();
  check_invariants(event, in);

  const auto encoded = core::encode_event_json(event);
  FUZZ_CHECK(encoded.ok());
  // The "x" prefix shows append_event_json leaves existing content alone and appends exactly what
  // encode_event_json returns.
  std::string appended = "x";
  core::append_event_json(event, appended);
  FUZZ_CHECK(appended.substr(1) == encoded.value());
  // The payload goes along so "raw" can be compared against it value by value.
  check_encoding(event, encoded.value(), payload);
  return 0;
}
