#pragma once
// Normalisation of criterion names given by the caller.
#include <string>

namespace discretizers {

/// Strips leading and trailing ASCII white space and lower-cases ASCII letters; every other
/// byte (non-ASCII, inner spaces, digits, punctuation) is kept as it is.
inline std::string normalizeCriterion(const std::string& criterion) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::size_t first = 0;
  std::size_t last = criterion.size();
  while (first < last && isSpace(criterion[first])) ++first;
  while (last > first && isSpace(criterion[last - 1])) --last;
  std::string result = criterion.substr(first, last - first);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

/// Length of the well-formed UTF-8 sequence at text[i] (1 to 4 bytes), or 0 when the bytes there
/// are not one (a stray continuation byte, an overlong form, a surrogate, a code point above
/// U+10FFFF or a sequence cut short).
inline std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto inRange = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < text.size() && byte(k) >= lo && byte(k) <= hi;
  };
  const unsigned lead = byte(i);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return inRange(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return inRange(i + 1, lo, hi) && inRange(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(i + 1, lo, hi) && inRange(i + 2, 0x80, 0xBF) && inRange(i + 3, 0x80, 0xBF) ? 4
                                                                                              : 0;
  }
  return 0;
}

/// The criterion as it is quoted in an error message. The message reaches Python as a C string
/// decoded as UTF-8, so a NUL byte would cut it short and a byte that is not well-formed UTF-8
/// would replace the whole error by a decoding error: such bytes are written as \xNN. Any other
/// text, non-ASCII letters included, is quoted unchanged.
inline std::string quotedCriterion(const std::string& normalized) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted;
  std::size_t i = 0;
  while (i < normalized.size()) {
    const std::size_t length = normalized[i] == '\0' ? 0 : utf8SequenceLength(normalized, i);
    if (length > 0) {
      quoted.append(normalized, i, length);
      i += length;
      continue;
    }
    const unsigned byte = static_cast<unsigned char>(normalized[i]);
    quoted += "\\x";
    quoted += kHex[byte >> 4];
    quoted += kHex[byte & 0xF];
    ++i;
  }
  return quoted;
}

inline std::string classificationCriterionError(const std::string& normalized) {
  return "criterion must be 'gini', 'entropy', or 'log_loss' (got '" + quotedCriterion(normalized) +
         "')";
}

inline std::string regressionCriterionError(const std::string& normalized) {
  return "criterion must be 'squared_error' or 'absolute_error' (got '" +
         quotedCriterion(normalized) + "')";
}

}  // namespace discretizers
