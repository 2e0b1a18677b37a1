// The WHATWG URL parser (basic URL parser without a base URL, without state override) and serialiser.
// The parser works on code points; every non-ASCII code point ends up percent-encoded or, in a domain,
// converted to its ASCII form, so a serialised URL is always ASCII.
#include "framework/net/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <vector>

#include "framework/utf8.hpp"

namespace framework::net {

namespace {

// One past-the-end marker for the parsers here. It lies far above U+10FFFF, so no decoded code
// point can equal it. It does count as non-ASCII in the encode sets, so a state must test for it
// before encoding c.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// The transport compares the error text of parse_url with this exact string to decide whether a
// Location value should be joined to the current URL. Rewording it here alone would make relative
// redirects fail.
constexpr const char* kRelativeWithoutBase = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainCharacter = "invalid domain character";
constexpr const char* kInvalidIdn = "invalid international domain name";
constexpr const char* kTooLong = "URLs more than 4 GB are not supported";

// ---- Text helpers ----------------------------------------------------------------------------------------

// UTF-8 decoding with one U+FFFD per maximal ill-formed subpart (the Encoding Standard's decoder).
std::u32string decode_utf8(std::string_view in) {
  std::u32string out;
  // Enough for the worst case: each input byte adds at most one code point, replacements included.
  out.reserve(in.size());
  char32_t cp = 0;
  int needed = 0, seen = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the byte right
  // after them, and it goes back to 80..BF once that byte has been read or refused.
  unsigned char lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < in.size();) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0 a second byte below A0 would be an overlong form of a code point under U+0800;
        // after ED one above 9F would give a surrogate (U+D800 to U+DFFF).
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0 a second byte below 90 would be an overlong form of a code point under U+10000;
        // after F4 one above 8F would go past U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x7;
      } else {
        // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each becomes a
        // replacement of its own.
        out.push_back(kReplacement);
      }
      continue;
    }
    // i has not moved yet, so the refused byte is read again as a possible lead. E2 82 41 gives
    // one U+FFFD for the first two bytes and then "A".
    if (b < lower || b > upper) {
      // Ill-formed: emit one replacement and read this byte again as a fresh start.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out.push_back(kReplacement);
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six low bits: C3 leaves 3, then A9 gives (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
    ++seen;
    ++i;
    if (seen == needed) {
      out.push_back(cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // Input that stops in the middle of a sequence gets a single replacement, however many of its
  // bytes were read.
  if (needed != 0) out.push_back(kReplacement);
  return out;
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Only meaningful for a character that is_ascii_hex accepts; anything else gives a number outside
// 0 to 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// ---- Percent-encode sets ---------------------------------------------------------------------------------

bool in_c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
// "%" is in none of these sets, so an escape already present in the input passes through unchanged
// instead of being escaped a second time.
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is the only difference between the two query sets: "'" becomes "%27" in an http
// query and stays as it is under a non-special scheme.
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Appends c as it is, or, when the set holds it, as one upper-case escape per UTF-8 byte: U+00E9
// is C3 A9 and becomes "%C3%A9". The sets here all hold every non-ASCII code point, which keeps
// the output ASCII.
template <class Set>
void percent_encode(std::string& out, char32_t c, Set in_set) {
  if (!in_set(c)) {
    append_utf8(out, c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

// Decodes to raw bytes, which need not be valid UTF-8. A "%" without two hex digits after it stays
// as text, and the output is not scanned again, so "%2541" becomes "%41" and not "A".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() + 0 && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---- Hosts -----------------------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Checked on the ASCII form of a domain, after percent decoding. A "%" still present there came
// from a broken or doubly escaped sequence, and the host is refused.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The dots that end a domain label once mapped (full stop, ideographic and full-width forms).
bool is_label_separator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

// Code points of the blocks of right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, NKo and their
// neighbours, their presentation forms, and the right-to-left blocks beyond the basic plane): what makes a
// label right-to-left for the bidirectional check.
bool is_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFE) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// text is already in serialised form, with the brackets of an IPv6 address included, so finish()
// can copy it into the href unchanged.
struct Host {
  HostKind kind = HostKind::None;
  std::string text;
};

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed to "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and starting best_len at 1
    // leaves a lone zero piece uncompressed. 1:0:0:2:0:0:0:3 has runs of two and three zeros and
    // becomes "[1:0:0:2::3]".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A piece before the run has already written its own ":", so one more completes the "::". At
      // index 0 nothing precedes the run and both are needed; eight zero pieces give "[::]".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = a[i];
    // The body runs at least once, so a zero piece outside the compressed run prints as "0".
    // Leading zeros are not written.
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// Takes the text between the brackets and fills eight 16-bit pieces from the left. compress
// remembers the index just after a "::", and the pieces read after it are moved to the right end
// once the input is used up. The result is the serialised form with brackets.
Result<std::string> parse_ipv6(const std::u32string& in) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };
  if (at(p) == ':') {
    // A leading colon is only valid as the first half of "::".
    if (at(p + 1) != ':') return fail(kInvalidIpv6);
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    // Keeps piece_index within the array for the writes below; a ninth piece is an error.
    if (piece_index == 8) return fail(kInvalidIpv6);
    if (at(p) == ':') {
      if (compress != -1) return fail(kInvalidIpv6);
      ++p;
      // "::" takes up one piece of its own, left at zero, so it cannot be added to an address that
      // already has eight pieces.
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // Reads at most four digits. A fifth one is neither "." nor ":" and falls to the error branch
    // below, so "12345" is refused.
    while (length < 4 && at(p) != kEof && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(kInvalidIpv6);
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so go back and read them
      // again as decimal. The tail fills two pieces, which is why it may start at index 6 at the
      // latest.
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return fail(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail(kInvalidIpv6);
        }
        if (!is_ascii_digit(at(p))) return fail(kInvalidIpv6);
        while (is_ascii_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          // A number that already stands at 0 may not take another digit, so "0" is accepted and
          // "01" is refused. The limit is tested after each digit, which also keeps the value
          // small.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return fail(kInvalidIpv6);
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail(kInvalidIpv6);
          ++p;
        }
        // Two decimal numbers share a piece: 1 and then 2 give 1 * 0x100 + 2 = 0x0102. The index
        // moves on after the second and the fourth number.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // The loop above runs to the end of the input, so this catches tails that are too short,
      // such as "1.2.3". A fifth number has already failed at its dot.
      if (numbers_seen != 4) return fail(kInvalidIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something: "1:" fails here, while in "1::" the second
      // colon is left for the next pass to treat as the compression.
      if (at(p) == kEof) return fail(kInvalidIpv6);
    } else if (at(p) != kEof) {
      return fail(kInvalidIpv6);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, and leaves zeros in the gap.
    // For "1::2" the pieces are 1, 0, 2 with compress 2 and piece_index 3, so one swap puts the 2
    // at index 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail(kInvalidIpv6);
  }
  return serialize_ipv6(address);
}

// An IPv4 number: decimal, octal with a leading 0, or hexadecimal with 0x. Values are saturated well above
// 2^32 so that overflow cannot make a large number look small.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is not a number, but a bare "0x" is: it has lost its prefix by the test further
  // down and counts as zero.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char ch : s) {
    unsigned d;
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
    else return std::nullopt;
    // A digit too large for the radix makes the whole part no number: "08" is read as octal and
    // gives none.
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    // Capping after every digit keeps the next step, at most 2^40 * 16 + 15, well inside 64 bits,
    // while the capped value is still above every limit parse_ipv4 applies.
    if (v > kCap) v = kCap;
  }
  return v;
}

// Returns at least one part, so callers may use back() without a test: an empty string gives one
// empty part, and "a." gives "a" and an empty one. The parts are views into s and are valid only
// as long as its text is.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address, looking only at the last label and ignoring one
// trailing dot. Once this is true parse_ipv4 has to succeed, so "example.1" is an error and not a
// domain.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char ch : last) digits = digits && ch >= '0' && ch <= '9';
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, each in decimal, octal or hexadecimal. All but the last stand for one
// byte, and the last fills every byte that remains, so "127.1" is 127.0.0.1.
Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return serialize_ipv4(static_cast<std::uint32_t>(ipv4));
}

// UTS #46 ToASCII with the URL Standard's options (non-transitional, no STD3 rules, no hyphen checks, no
// DNS length checks). Plain ASCII names without an "xn--" label only need lower-casing; anything else goes
// through libidn2. An empty result is a failure.
//
// Without STD3 rules the forbidden ASCII code points (space, "<", "%", controls...) pass through ToASCII
// unchanged, and the host parser refuses them afterwards; libidn2 applies IDNA2008 to non-ASCII labels and
// would refuse them itself (and stop at a NUL). So a name holding any of them is checked with a letter in
// their place: the name fails here only if it would fail without them. The letter takes its label's
// direction: those code points are neutral (ON, ET) and pass the bidirectional check of a right-to-left
// label, which a Latin letter would fail ("א%ב" is refused for its "%", not as a mixed-direction label).
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char ch : domain) ascii = ascii && ch < 0x80;
  if (ascii) {
    std::string lower;
    lower.reserve(domain.size());
    for (char ch : domain) lower.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(ch))));
    bool punycode = false;
    // Tested on the lower-cased text, so "XN--" in any letter case also leaves this short path and
    // has its label decoded below.
    for (auto label : split_dots(lower)) punycode = punycode || label.substr(0, 4) == "xn--";
    if (!punycode) {
      if (lower.empty()) return fail(kInvalidIdn);
      return lower;
    }
  }
  // Remembered instead of refused at once: a name that is also an invalid international name
  // reports that error, and the forbidden character is reported only when the conversion succeeds.
  // It also keeps the altered text in checked from being returned as a host.
  bool forbidden = false;
  std::u32string checked;
  const std::u32string code_points = decode_utf8(domain);
  checked.reserve(code_points.size());
  for (std::size_t start = 0; start <= code_points.size();) {
    std::size_t end = start;
    while (end < code_points.size() && !is_label_separator(code_points[end])) ++end;
    const std::u32string_view label(code_points.data() + start, end - start);
    // A label that starts with "xn--" is left as it is, for its decoding to judge.
    bool a_label = label.size() >= 4;
    for (std::size_t k = 0; a_label && k < 4; ++k) a_label = ascii_lower(label[k]) == U"xn--"[k];
    bool right_to_left = false;
    for (char32_t c : label) right_to_left = right_to_left || is_right_to_left(c);
    for (char32_t c : label) {
      const bool stand_in = c < 0x80 && is_forbidden_domain_code_point(c);
      forbidden = forbidden || stand_in;
      checked.push_back(stand_in && !a_label ? (right_to_left ? char32_t{0x05D0} : char32_t{'a'}) : c);
    }
    if (end < code_points.size()) checked.push_back(code_points[end]);
    // Steps over the separator. After a trailing separator start equals the size, which gives one
    // last empty label; without one it goes past the size and ends the loop.
    start = end + 1;
  }
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(to_utf8(checked).c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    if (out) idn2_free(out);
    return fail(kInvalidIdn);
  }
  std::string result(out);
  // The buffer belongs to libidn2 and has to be released with its own function, so the text is
  // copied first and the later exits have nothing left to free.
  idn2_free(out);
  if (result.empty()) return fail(kInvalidIdn);
  // An A-label must decode to a valid name of its own: a lone "xn--" or an ASCII-only decoding is refused.
  for (auto label : split_dots(result)) {
    if (label.substr(0, 4) != "xn--") continue;
    char* u = nullptr;
    std::string l(label);
    int urc = idn2_to_unicode_8z8z(l.c_str(), &u, 0);
    // Getting the label back unchanged means nothing was decoded, and that counts as a failure
    // just like an error code.
    bool ok = urc == IDN2_OK && u && std::string_view(u) != l;
    if (ok) {
      bool all_ascii = true;
      for (const char* q = u; *q; ++q) all_ascii = all_ascii && static_cast<unsigned char>(*q) < 0x80;
      ok = !all_ascii;
    }
    if (u) idn2_free(u);
    if (!ok) return fail(kInvalidIdn);
  }
  // The real result keeps the forbidden code points, which the host parser refuses next.
  if (forbidden) return fail(kInvalidDomainCharacter);
  return result;
}

// Hosts of non-special schemes are neither percent-decoded nor lower-cased, and a number stays
// text. Only control and non-ASCII characters are escaped. An empty host is valid here and is told
// apart by its kind.
Result<Host> parse_opaque_host(const std::u32string& in) {
  for (char32_t c : in)
    if (is_forbidden_host_code_point(c)) return fail(kInvalidDomainCharacter);
  std::string out;
  for (char32_t c : in) percent_encode(out, c, in_c0_control_set);
  return Host{out.empty() ? HostKind::Empty : HostKind::Opaque, out};
}

// A leading "[" means IPv6 under any scheme. Otherwise a non-special scheme gets an opaque host,
// and a special one gets a domain or, if its last label is numeric, an IPv4 address.
Result<Host> parse_host(const std::u32string& in, bool is_opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return fail(kInvalidIpv6);
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::move(v6).take_error();
    return Host{HostKind::Ipv6, std::move(v6).value()};
  }
  if (is_opaque) return parse_opaque_host(in);
  // Domain to ASCII first; a forbidden code point is refused in its result.
  std::u32string domain = decode_utf8(percent_decode(to_utf8(in)));
  auto ascii = domain_to_ascii(to_utf8(domain));
  if (!ascii) return std::move(ascii).take_error();
  for (unsigned char ch : ascii.value())
    if (is_forbidden_domain_code_point(ch)) return fail(kInvalidDomainCharacter);
  // Tested on the converted name, so digits that appear only after decoding count too: "%31.1"
  // becomes "1.1" and then the address 1.0.0.1.
  if (ends_in_a_number(ascii.value())) {
    auto v4 = parse_ipv4(ascii.value());
    if (!v4) return std::move(v4).take_error();
    return Host{HostKind::Ipv4, std::move(v4).value()};
  }
  return Host{HostKind::Domain, std::move(ascii).value()};
}

// ---- Paths -----------------------------------------------------------------------------------------------

bool is_special_scheme(std::string_view s) {
  // "file" is special for parsing, but it has no default port and its origin is "null", so this
  // list and the ones in default_port and origin differ on purpose.
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
// The escaped spellings count as dots too, in either letter case, so "/a/%2E%2e/b" is shortened
// just like "/a/../b".
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}
// Accepts the old "C|" spelling as well. The path state rewrites it to "C:", the only form that
// shorten_path protects.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

}  // namespace

// ---- The state machine -----------------------------------------------------------------------------------

class UrlBuilder {
 public:
  // Good for one call per builder: the fields below collect the pieces while the input is read and
  // are not cleared at the start. parse_url_limited makes a new builder for each input.
  Result<Url> parse(std::string_view raw, std::uint64_t max_length);

 private:
  enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, PathOrAuthority, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  bool special() const { return is_special_scheme(scheme_); }
  void shorten_path() {
    if (scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) return;
    if (!path_.empty()) path_.pop_back();
  }
  Url finish() const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  // Segments without their slashes, already percent-encoded. finish() puts "/" before each one, so
  // "a" followed by an empty segment is "/a/".
  std::vector<std::string> path_;
  bool opaque_ = false;
  std::string opaque_path_;
  // An empty value is not the same as none: a URL ending in a bare "?" keeps it. The fragment
  // works the same way.
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

Result<Url> UrlBuilder::parse(std::string_view raw, std::uint64_t max_length) {
  // Tested before decoding, so an oversized input costs no memory. The finished href is tested
  // again at the end because escaping can make it longer than the input.
  if (raw.size() > max_length) return fail(kTooLong);
  std::u32string in = decode_utf8(raw);
  // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
  std::size_t b = 0, e = in.size();
  while (b < e && in[b] <= 0x20) ++b;
  while (e > b && in[e - 1] <= 0x20) --e;
  std::u32string input;
  input.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != 0x09 && in[i] != 0x0A && in[i] != 0x0D) input.push_back(in[i]);

  // Positions are signed because states move p backwards as well as forwards.
  const auto n = static_cast<std::int64_t>(input.size());
  State state = State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::int64_t p = 0;
  auto remaining_starts_with = [&](char32_t a) { return p + 1 < n && input[static_cast<std::size_t>(p + 1)] == a; };

  // Each pass hands one code point to the current state, then p moves on. A state that does --p
  // before switching makes the next state see the same code point again. At the end of input c is
  // kEof, and the loop stops only when a state leaves p there, so a step back lets the next state
  // handle the end too.
  for (;;) {
    const char32_t c = p < n ? input[static_cast<std::size_t>(p)] : kEof;
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          return fail(kRelativeWithoutBase);
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          scheme_ = to_utf8(buffer);
          buffer.clear();
          // "file" has to be tested before special(), which is true for it as well; it has its own
          // states because its host may be missing.
          if (scheme_ == "file") {
            state = State::File;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            // Skips the slash just looked at, so the next state sees what follows it: a second
            // slash starts an authority, anything else is the start of a path.
            ++p;
          } else {
            opaque_ = true;
            state = State::OpaquePath;
          }
        } else {
          return fail(kRelativeWithoutBase);
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier "@" turns out to belong to the credentials, so it is put back in escaped
          // form. In "a@b@h" the user name is "a%40b" and the host is h.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // Only the first colon separates the user name from the password; later ones are in
            // the userinfo set and become "%3A".
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? password_ : username_, cp, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
          p -= static_cast<std::int64_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return std::move(host).take_error();
          host_ = std::move(host).value();
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return std::move(host).take_error();
          host_ = std::move(host).value();
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // A colon with no digits after it is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Testing after every digit keeps the value from overflowing however long the digit
              // string is; leading zeros do no harm.
              if (port > 65535) return fail(kInvalidPort);
            }
            auto def = default_port(scheme_);
            if (def && *def == port) port_.reset();
            else port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(kInvalidPort);
        }
        break;

      case State::File:
        scheme_ = "file";
        host_ = Host{HostKind::Empty, ""};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(to_utf8(buffer))) {
            // The buffer is kept: the path state takes it as the drive letter.
            state = State::Path;
          } else if (buffer.empty()) {
            host_ = Host{HostKind::Empty, ""};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::move(host).take_error();
            // "localhost" means no host in a file URL. parse_host has already lower-cased the
            // text, so any spelling matches.
            if (host->text == "localhost") host.value() = Host{HostKind::Empty, ""};
            host_ = std::move(host).value();
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          query_ = "";
          state = State::Query;
        } else if (c == '#') {
          fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          std::string segment = to_utf8(buffer);
          // A final dot segment still names a directory, so an empty segment is added when no
          // slash follows: "/a/b/.." becomes "/a/". With a slash after it, the next segment
          // supplies the rest.
          if (is_double_dot(segment)) {
            shorten_path();
            if (!slash) path_.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            path_.emplace_back();
          } else if (!is_single_dot(segment)) {
            if (scheme_ == "file" && path_.empty() && is_windows_drive_letter(segment)) segment[1] = ':';
            path_.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            query_ = "";
            state = State::Query;
          } else if (c == '#') {
            fragment_ = "";
            state = State::Fragment;
          }
        } else {
          std::string encoded;
          percent_encode(encoded, c, in_path_set);
          // The buffer holds text that is already escaped and therefore ASCII, so the segment can
          // be stored as it is when it ends.
          for (unsigned char ch : encoded) buffer.push_back(ch);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          query_ = "";
          state = State::Query;
        } else if (c == '#') {
          fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Opaque paths are not split or shortened, and only control and non-ASCII characters are
          // escaped here.
          percent_encode(opaque_path_, c, in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          const bool sq = special();
          // Escaping waits until the query is complete, and the result is appended to the empty
          // string set when "?" was read.
          for (char32_t cp : buffer) {
            if (sq) percent_encode(*query_, cp, in_special_query_set);
            else percent_encode(*query_, cp, in_query_set);
          }
          buffer.clear();
          if (c == '#') {
            fragment_ = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Fragment:
        // Without the test the end marker would be escaped as if it were text, since the fragment
        // set holds everything above 0x7E.
        if (c != kEof) percent_encode(*fragment_, c, in_fragment_set);
        break;
    }
    if (p >= n) break;
    ++p;
  }

  Url url = finish();
  if (url.href_.size() > max_length) return fail(kTooLong);
  return url;
}

// Copies the collected pieces into a Url and joins them into the href. The pieces are already
// normalised and escaped, so nothing is encoded here.
Url UrlBuilder::finish() const {
  Url u;
  u.scheme_ = scheme_;
  u.username_ = username_;
  u.password_ = password_;
  if (host_) {
    u.host_ = host_->text;
    u.host_kind_ = host_->kind;
  }
  u.port_ = port_;
  if (opaque_) {
    u.path_ = opaque_path_;
  } else {
    for (const auto& s : path_) {
      u.path_ += '/';
      u.path_ += s;
    }
  }
  u.query_ = query_;
  u.fragment_ = fragment_;

  std::string& out = u.href_;
  out = scheme_ + ":";
  if (host_) {
    out += "//";
    // Credentials that are both empty leave no "@" behind; a password without a user name is
    // written as ":p@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_->text;
    if (port_) out += ":" + std::to_string(*port_);
  }
  // Without a host, a path that starts with an empty segment would begin with "//" and be read
  // back as an authority. For the segments "" and "x" this writes "web:/.//x", while path() still
  // returns "//x".
  if (!host_ && !opaque_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += u.path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return u;
}

// ---- Url -------------------------------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// An unset port also covers a default port that was written out, since parsing drops it. Schemes
// outside the default_port list give no value.
std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string o = scheme_ + "://" + host_;
    if (port_) o += ":" + std::to_string(*port_);
    return o;
  }
  return "null";
}

std::string Url::href_without_fragment() const {
  if (!fragment_) return href_;
  return href_.substr(0, href_.size() - fragment_->size() - 1);
}

Result<Url> parse_url(std::string_view input) {
  // The limit is 2^32 - 1 bytes and holds for both the input and the href.
  return detail::parse_url_limited(input, std::numeric_limits<std::uint32_t>::max());
}

Result<Url> detail::parse_url_limited(std::string_view input, std::uint64_t max_length) {
  UrlBuilder b;
  return b.parse(input, max_length);
}

}  // namespace framework::net
