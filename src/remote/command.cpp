/*
 * Decodes a request body into a RemoteCommand in one forward pass, and writes a command back as
 * JSON. decode_remote_command chooses the object or the array form by the first byte that is not
 * white space; both forms use the same field readers, which pull bytes from one Scanner holding
 * the position and the first error. A reader that meets a fault records it through fail() and
 * answers false, and its callers return at once. The action's text is not compared with any list
 * of known actions here.
 */
#include "remote/command.hpp"

#include <vector>

#include "framework/utf8.hpp"

namespace quillbarrow_lib::remote {

namespace {

// A strict single-pass JSON scanner over the body's bytes (RFC 8259; white space is space, tab, LF, CR).
class Scanner {
 public:
  // The scanner keeps a view and copies nothing, so the body must outlive it and any
  // Number::digits taken from it.
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  // A NUL byte in the body looks the same as the end here, which is why callers pair peek() with
  // at_end() where the difference matters.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  // No bounds check: call it only after peeking at a real byte. A position past the end would make
  // the later substr calls throw.
  void advance() { ++pos_; }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool fail(const char* message) {
    if (error_.empty()) {
      std::size_t line = 1, column = 1;
      for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
        if (s_[i] == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
      }
      error_ = std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    return false;
  }
  const std::string& error() const { return error_; }

  // Does not move on a mismatch, so the reported column is that of the unexpected byte.
  bool expect(char c, const char* message) {
    if (peek() != c || at_end()) return fail(message);
    ++pos_;
    return true;
  }

  // A string starting at the current quotation mark; its text (escapes resolved) goes to `out` when given.
  bool string(std::string* out) {
    if (!expect('"', "expected a string")) return false;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
        continue;
      }
      // Raw control bytes are refused inside strings; a tab or newline must come as an escape.
      if (c < 0x20) return fail("control character while parsing a string");
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // Multi-byte characters are checked and copied whole, so text given to `out` is well-formed
      // UTF-8.
      std::size_t n = utf8_sequence_length(pos_);
      if (n == 0) return fail("invalid UTF-8 in string");
      if (out) out->append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  struct Number {
    bool negative = false;
    // Turns false on any fraction or exponent, even when the value is whole, as in "1.0" or "1e2".
    bool integer = true;
    std::string_view digits;  // the integer part's digits
  };

  // Reads the longest number and leaves what follows to the caller: "12x" succeeds with digits
  // "12", and the "x" is then refused as a missing separator or trailing characters.
  bool number(Number& n) {
    n = Number{};
    if (peek() == '-') {
      n.negative = true;
      ++pos_;
    }
    std::size_t start = pos_;
    if (at_end() || !is_digit(peek())) return fail("invalid number");
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fail("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    n.digits = s_.substr(start, pos_ - start);
    if (peek() == '.' && !at_end()) {
      n.integer = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      n.integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    return true;
  }

  // Compares only the word's own length, so "nullx" passes here and fails on the "x" in the
  // caller's next check.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return true;
  }

  // One scalar value (string, number, true, false, null), validated and thrown away.
  bool scalar() {
    char c = peek();
    if (at_end()) return fail("EOF while parsing a value");
    if (c == '"') return string(nullptr);
    if (c == '-' || is_digit(c)) {
      Number n;
      return number(n);
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return fail("expected value");
  }

  // Any JSON value, validated and thrown away. Iterative: open brackets sit on a heap stack.
  bool skip_value() {
    // Holds the closing bracket still owed for each open one; `want` says what may come next. For
    // [1,{}] the "[" pushes "]", 1 leads to After, "," back to Value, the empty object straight to
    // After, and "]" pops the last entry, which ends the value.
    std::vector<char> closers;
    enum class Want { Value, Key, After } want = Want::Value;
    while (true) {
      skip_ws();
      switch (want) {
        case Want::Value: {
          char c = peek();
          if (!at_end() && (c == '{' || c == '[')) {
            ++pos_;
            skip_ws();
            char close = c == '{' ? '}' : ']';
            // An empty container is closed here because neither Value nor Key accepts a closing
            // bracket; that is also what refuses the trailing comma in [1,].
            if (!at_end() && peek() == close) {
              ++pos_;
              want = Want::After;
            } else {
              closers.push_back(close);
              want = close == '}' ? Want::Key : Want::Value;
            }
          } else {
            if (!scalar()) return false;
            want = Want::After;
          }
          break;
        }
        case Want::Key:
          if (at_end() || peek() != '"') return fail("key must be a string");
          if (!string(nullptr)) return false;
          skip_ws();
          if (!expect(':', "expected `:`")) return false;
          want = Want::Value;
          break;
        case Want::After:
          // Tested before the end of input, since a complete outermost value may be the last thing
          // in the body.
          if (closers.empty()) return true;
          if (at_end()) return fail("EOF while parsing a value");
          if (peek() == ',') {
            ++pos_;
            want = closers.back() == '}' ? Want::Key : Want::Value;
          } else if (peek() == closers.back()) {
            ++pos_;
            closers.pop_back();
          } else {
            return fail(closers.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
          }
          break;
      }
    }
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Length of the well-formed UTF-8 sequence starting at `at` (lead byte >= 0x80), or 0.
  std::size_t utf8_sequence_length(std::size_t at) const {
    // Answers -1 past the end, which lies in none of the ranges below, so a truncated sequence
    // counts as malformed.
    auto b = [&](std::size_t i) -> int {
      return at + i < s_.size() ? static_cast<unsigned char>(s_[at + i]) : -1;
    };
    auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
    int b0 = b(0);
    // Lead bytes C0 and C1 are left out: they could only encode ASCII in two bytes.
    if (in(b0, 0xC2, 0xDF)) return in(b(1), 0x80, 0xBF) ? 2 : 0;
    // The second byte starts at A0 because a lower one would be an overlong form of a character
    // that fits in two bytes.
    if (b0 == 0xE0) return in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) return in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    // Stopping at 9F keeps out the surrogates U+D800 to U+DFFF.
    if (b0 == 0xED) return in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    // From 90 up, again to exclude overlong forms; the F4 case below stops at 8F, so nothing
    // exceeds U+10FFFF.
    if (b0 == 0xF0) return in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    if (in(b0, 0xF1, 0xF3)) return in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    if (b0 == 0xF4) return in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  bool hex4(unsigned& out) {
    // Checking all four bytes at once lets the loop index without further tests.
    if (pos_ + 4 > s_.size()) return fail("EOF while parsing a string");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return true;
  }

  // After a backslash.
  bool escape(std::string* out) {
    // Escapes are validated in full even when `out` is null, so skipped strings meet the same
    // rules as kept ones.
    if (at_end()) return fail("EOF while parsing a string");
    char c = s_[pos_++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (s_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          unsigned low = 0;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) framework::append_utf8(*out, cp);
        return true;
      }
      default:
        return fail("invalid escape");
    }
    if (out) out->push_back(plain);
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Magnitude of a digit run, or nothing above `limit`.
std::optional<std::uint64_t> magnitude(std::string_view digits, std::uint64_t limit) {
  std::uint64_t v = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` never overflows even with a limit near the 64-bit maximum.
    // With limit 255 and v = 25, digit 5 gives 255 and digit 6 gives nothing.
    if (v > limit / 10 || (v == limit / 10 && d > limit % 10)) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Any string passes, the empty one included. The text is appended to cmd.action, so this must run
// at most once per command.
bool read_action(Scanner& sc, RemoteCommand& cmd) {
  if (sc.at_end() || sc.peek() != '"') return sc.fail("invalid type: expected a string for `action`");
  return sc.string(&cmd.action);
}

// null (none) or an integer written without fraction or exponent, from -`negative_limit` to `positive_limit`;
// "-0" is refused as it does not read back as an integer.
bool read_optional_integer(Scanner& sc, std::optional<std::int64_t>& out, std::uint64_t negative_limit,
                           std::uint64_t positive_limit, const char* refusal) {
  char c = sc.peek();
  if (!sc.at_end() && c == 'n') {
    if (!sc.literal("null")) return false;
    out.reset();
    return true;
  }
  if (sc.at_end() || !(c == '-' || (c >= '0' && c <= '9'))) return sc.fail(refusal);
  Scanner::Number n;
  if (!sc.number(n)) return false;
  if (!n.integer) return sc.fail(refusal);
  // The sign picks the limit, because the signed 64-bit range reaches one further below zero than
  // above.
  auto m = magnitude(n.digits, n.negative ? negative_limit : positive_limit);
  if (!m || (n.negative && *m == 0)) return sc.fail(refusal);
  // The magnitude 2^63 has no positive int64_t counterpart to negate, so it is mapped to INT64_MIN
  // directly.
  if (!n.negative) out = static_cast<std::int64_t>(*m);
  else out = *m == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(*m);
  return true;
}

bool read_sound_id(Scanner& sc, RemoteCommand& cmd) {
  return read_optional_integer(sc, cmd.soundId, 9223372036854775808ULL, 9223372036854775807ULL,
                               "invalid value: expected a signed 64-bit integer for `soundId`");
}

bool read_volume(Scanner& sc, RemoteCommand& cmd) {
  std::optional<std::int64_t> volume;
  // A negative limit of 0 refuses every minus sign: "-5" exceeds it and "-0" is refused anyway.
  // The range check makes the narrowing to uint8_t below lossless.
  if (!read_optional_integer(sc, volume, 0, 255, "invalid value: expected an integer from 0 to 255 for `volume`"))
    return false;
  if (volume) cmd.volume = static_cast<std::uint8_t>(*volume);
  else cmd.volume.reset();
  return true;
}

bool read_object(Scanner& sc, RemoteCommand& cmd) {
  sc.advance();  // '{'
  bool seen_action = false, seen_sound = false, seen_volume = false;
  sc.skip_ws();
  if (!sc.at_end() && sc.peek() == '}') {
    sc.advance();
    return sc.fail("missing field `action`");
  }
  std::string key;
  while (true) {
    sc.skip_ws();
    if (sc.at_end() || sc.peek() != '"') return sc.fail("key must be a string");
    // string() appends, so the previous key must be emptied first.
    key.clear();
    if (!sc.string(&key)) return false;
    bool* seen = nullptr;
    if (key == "action") seen = &seen_action;
    else if (key == "soundId") seen = &seen_sound;
    else if (key == "volume") seen = &seen_volume;
    if (seen) {
      // Only the three known keys are tracked; an unknown key may repeat. The temporary message
      // lives until fail() has copied it.
      if (*seen) return sc.fail(("duplicate field `" + key + "`").c_str());
      *seen = true;
    }
    sc.skip_ws();
    if (!sc.expect(':', "expected `:`")) return false;
    sc.skip_ws();
    // `seen` doubles as the selector: it points at the flag of the matched key, and null sends the
    // value to skip_value.
    bool ok = seen == &seen_action   ? read_action(sc, cmd)
              : seen == &seen_sound  ? read_sound_id(sc, cmd)
              : seen == &seen_volume ? read_volume(sc, cmd)
                                     : sc.skip_value();
    if (!ok) return false;
    sc.skip_ws();
    if (sc.at_end()) return sc.fail("EOF while parsing an object");
    // The next round demands a quotation mark, so a comma before the closing brace is refused.
    if (sc.peek() == ',') {
      sc.advance();
      continue;
    }
    if (sc.peek() == '}') {
      sc.advance();
      break;
    }
    return sc.fail("expected `,` or `}`");
  }
  if (!seen_action) return sc.fail("missing field `action`");
  return true;
}

// Fields go by position and all three must be present, null standing for none: ["play",7,null]
// gives soundId 7 and no volume, while ["play",7] is refused.
bool read_array(Scanner& sc, RemoteCommand& cmd) {
  sc.advance();  // '['
  sc.skip_ws();
  if (!sc.at_end() && sc.peek() == ']') return sc.fail("invalid length 0, expected 3 elements");
  if (!read_action(sc, cmd)) return false;
  sc.skip_ws();
  if (!sc.expect(',', "invalid length 1, expected 3 elements")) return false;
  sc.skip_ws();
  if (!read_sound_id(sc, cmd)) return false;
  sc.skip_ws();
  if (!sc.expect(',', "invalid length 2, expected 3 elements")) return false;
  sc.skip_ws();
  if (!read_volume(sc, cmd)) return false;
  sc.skip_ws();
  // A fourth element fails here, as its comma is not the closing bracket.
  return sc.expect(']', "invalid length, expected 3 elements");
}

}  // namespace

framework::Result<RemoteCommand> decode_remote_command(std::string_view body) {
  Scanner sc(body);
  RemoteCommand cmd;
  sc.skip_ws();
  bool ok;
  if (sc.at_end()) ok = sc.fail("EOF while parsing a value");
  else if (sc.peek() == '{') ok = read_object(sc, cmd);
  else if (sc.peek() == '[') ok = read_array(sc, cmd);
  else ok = sc.fail("invalid type: expected a command object or array");
  // Only white space may follow the command; a second value after it refuses the whole body.
  if (ok) {
    sc.skip_ws();
    if (!sc.at_end()) ok = sc.fail("trailing characters");
  }
  // Fields read before the fault are dropped with `cmd`; the caller gets only the error.
  if (!ok) return framework::fail(sc.error());
  return cmd;
}

// Writes the three keys every time, with null for an empty optional, which the decoder reads back
// as none.
framework::Json to_json(const RemoteCommand& command) {
  framework::Json j = framework::Json::object();
  j["action"] = command.action;
  j["soundId"] = command.soundId ? framework::Json(*command.soundId) : framework::Json(nullptr);
  j["volume"] = command.volume ? framework::Json(static_cast<unsigned>(*command.volume)) : framework::Json(nullptr);
  return j;
}

}  // namespace quillbarrow_lib::remote
