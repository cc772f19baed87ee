/*
 * Renders one log event either as a JSON line or as a pretty two-line block, sending every text
 * through a lossy UTF-8 reading so the output stays valid UTF-8. Field values for both forms go
 * through append_value, where only floats and texts differ. Floats are printed as the shortest
 * digits that read back as the same value, laid out in plain or exponent form. The pretty form
 * adds ANSI colour escapes only when colour is on.
 */
#include "log_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "vellumtide/core/model.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::core::log {

void append_lossy(std::string& out, std::string_view s) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // run marks the start of the bytes not yet copied, so valid stretches are appended in one piece.
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp;
    std::size_t bad = 0;
    // A result of 0 means the sequence is ill-formed; the next `bad` bytes are then replaced by
    // one U+FFFD.
    const std::size_t n = utf8::decode(s, i, cp, bad);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append(kReplacement);
    i += bad;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
}

namespace {

void append_json_text(std::string& out, std::string_view text) {
  // Valid text is escaped as it stands; only invalid text pays for the lossy copy.
  if (utf8::valid(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, lossy_utf8(text));
  }
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The shortest digits that read back as `v`, in plain decimal while the decimal exponent lies in
// (`lowest_plain`, 16], else in exponent form ("1e-7", "1.5e16"); integral values keep ".0".
// With lowest_plain -5 this is the JSON number form, with -4 the debug form of a float.
void append_double(std::string& out, double v, int lowest_plain) {
  // Zero is handled first so that its sign is kept: -0.0 prints "-0.0".
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  // Example: 1234.5 gives "1.2345e+03", digits "12345" and exp10 3, so point is 4 and the output
  // is "1234.5".
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // The value is 0.<digits> x 10^point.
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  // Whole numbers of up to 16 integer digits are padded with zeros and keep ".0": 1e15 prints
  // "1000000000000000.0".
  if (point >= length && point <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - length), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > lowest_plain && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    // Otherwise exponent form: 1.5e16 has point 17 and prints "1.5e16", since the exponent is
    // point - 1.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_int(out, point - 1);
  }
}

void append_json_double(std::string& out, double v) {
  // JSON has no NaN or infinity, so those become null.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  append_double(out, v, -5);
}

void append_display_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
  } else {
    append_double(out, v, -4);
  }
}

// How a field value is written: as JSON, or as the display text of the pretty form.
enum class ValueForm { Json, Display };

// The one writer of field values for both formats; they differ only in floats and texts.
void append_value(std::string& out, const Field& f, ValueForm form) {
  switch (f.kind) {
    case Field::Kind::Unsigned:
      append_int(out, f.u);
      break;
    case Field::Kind::Signed:
      append_int(out, f.i);
      break;
    case Field::Kind::Double:
      if (form == ValueForm::Json)
        append_json_double(out, f.d);
      else
        append_display_double(out, f.d);
      break;
    case Field::Kind::Bool:
      out.append(f.b ? "true" : "false");
      break;
    case Field::Kind::Text:
      if (form == ValueForm::Json)
        append_json_text(out, f.text);
      else
        append_lossy(out, f.text);
      break;
  }
}

// These tables are indexed by static_cast<int>(level), trace first and error last.
constexpr std::string_view kJsonLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
// Padding every name to five characters keeps the text after the level in one column.
constexpr std::string_view kPaddedLevels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
// Purple, blue, green, yellow, red.
constexpr std::string_view kLevelColors[] = {"35", "34", "32", "33", "31"};
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// The message comes first inside "fields", then each field in the given order; duplicate names are
// written as they are.
void format_json(std::string& out, std::string_view timestamp, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields) {
  out.append("{\"timestamp\":");
  append_json_string(out, timestamp);
  out.append(",\"level\":\"");
  out.append(kJsonLevels[static_cast<int>(level)]);
  out.append("\",\"fields\":{\"message\":");
  append_json_text(out, message);
  for (const Field& f : fields) {
    out.push_back(',');
    append_json_text(out, f.name);
    out.push_back(':');
    append_value(out, f, ValueForm::Json);
  }
  out.append("},\"target\":");
  append_json_text(out, target);
  out.append("}\n");
}

void format_pretty(std::string& out, std::string_view timestamp, Level level,
                   std::string_view target, std::string_view message, const char* file, int line,
                   std::initializer_list<Field> fields, bool color) {
  const auto li = static_cast<int>(level);
  const std::string_view code = kLevelColors[li];
  // Each helper writes nothing when colour is off, so the same sequence of calls yields plain
  // text.
  auto style = [&](std::string_view attrs) {
    if (!color) return;
    out.append("\x1b[");
    out.append(attrs);
    out.push_back('m');
  };
  auto level_style = [&](bool bold) {
    if (!color) return;
    out.append(bold ? "\x1b[1;" : "\x1b[");
    out.append(code);
    out.push_back('m');
  };
  auto reset = [&] {
    if (color) out.append(kReset);
  };

  out.append("  ");
  style("2");
  out.append(timestamp);
  reset();
  out.push_back(' ');
  level_style(false);
  out.append(kPaddedLevels[li]);
  reset();
  out.push_back(' ');
  level_style(true);
  append_lossy(out, target);
  reset();
  // The ": " after the target uses the level colour without bold.
  level_style(false);
  out.append(": ");
  append_lossy(out, message);
  for (const Field& f : fields) {
    out.append(", ");
    level_style(true);
    append_lossy(out, f.name);
    reset();
    level_style(false);
    out.append(": ");
    append_value(out, f, ValueForm::Display);
  }
  reset();
  out.append("\n    ");
  style("2;3");
  out.append("at");
  reset();
  out.push_back(' ');
  level_style(false);
  append_lossy(out, file != nullptr ? file : "");
  reset();
  out.push_back(':');
  level_style(false);
  append_int(out, line);
  reset();
  out.append("\n\n");
}

}  // namespace vellumtide::core::log
