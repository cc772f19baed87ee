// The event vocabulary shared by the whole service: the flat event record, its enumerations, the
// core error type and the compact JSON form that the local consumer reads.
// Everything here is a plain value; the functions keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellumtide::core {

// What happened to a status.
enum class EventKind : std::uint8_t { Create, Boost, Edit, Delete };

// Audience of a status; every visibility but "public" and "unlisted" is Other.
enum class Visibility : std::uint8_t { Public, Unlisted, Other };

// Detected server software of an instance.
class SourceSoftware {
 public:
  enum Value : std::uint8_t { Mastodon, Pleroma, Akkoma, GoToSocial, Misskey, Pixelfed, Unknown };

  constexpr SourceSoftware(Value v = Unknown) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // Maps a NodeInfo software name (ASCII case ignored, nothing trimmed) to a value; never fails.
  static SourceSoftware from_nodeinfo_name(std::string_view name);

  std::string_view json_text() const;     // "go_to_social" for GoToSocial
  std::string_view log_text() const;      // "GoToSocial"
  std::string_view metric_label() const;  // "gotosocial"

 private:
  Value value_;
};

std::string_view json_text(EventKind kind);
std::string_view json_text(Visibility visibility);

// One event. Owns all of its texts (UTF-8). Field order is the member order of the JSON form.
struct NormalizedEvent {
  std::uint64_t time_us = 0;
  EventKind kind = EventKind::Create;
  std::string source_instance;
  std::string author_instance;
  std::string account;
  SourceSoftware source_software = SourceSoftware::Unknown;
  std::string url;
  std::string id;
  std::optional<std::string> in_reply_to_url;
  std::optional<std::string> boost_of_url;
  std::optional<std::string> text;
  std::vector<std::string> languages;
  bool sensitive = false;
  std::optional<std::string> spoiler_text;
  Visibility visibility = Visibility::Other;
  std::vector<std::string> tags;
  std::vector<std::string> mention_handles;
  std::uint32_t media_count = 0;
  // The whole payload as received, already written as compact JSON with object keys in ascending
  // byte order (a later duplicate key wins). Present only with retain_raw.
  std::optional<std::string> raw;
};

// The compact JSON bytes of one event; never modified after encoding.
using EncodedEvent = std::string;

// The core error: one variant with its payload text; to_string() is its display form.
struct CoreError {
  enum class Kind : std::uint8_t { Normalize, IpcFrame, Io, Json };
  Kind kind;
  std::string detail;  // the reason, or the I/O or JSON error's own text

  static CoreError normalize(std::string reason) { return {Kind::Normalize, std::move(reason)}; }
  std::string to_string() const;  // "normalize: {}", "ipc frame: {}", "io: {}", "json: {}"
  bool operator==(const CoreError&) const = default;
};

// Either a value or an error; the event path reports failures this way and never throws. A
// result left unread does not compile (-Werror=unused-result).
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

struct JsonError {
  std::string message;
};

// Encodes the event as compact JSON. Cannot fail with these field types; the error road is kept
// for callers. `append_event_json` appends to `out` instead (for a reused buffer).
Result<EncodedEvent, JsonError> encode_event_json(const NormalizedEvent& event);
void append_event_json(const NormalizedEvent& event, std::string& out);

// Appends `text` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r for their
// control characters, every other byte below 0x20 as \u00xx (lower-case hex), all else verbatim.
void append_json_string(std::string& out, std::string_view text);

// Appends a finite double in the shortest digits that read back as it, laid out so that every
// JSON reader takes it for a double again: 1.0, -0.0, 0.001, 1e20, 2.5e-7, 1.8446744073709552e19
// (decimal notation while the point falls within 16 digits of the first, else an exponent
// without sign or leading zeros).
void append_json_double(std::string& out, double value);

}  // namespace vellumtide::core
