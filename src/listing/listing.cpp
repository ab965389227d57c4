/*
 * Escapes text for tab-separated output: TabLine passes each field through ListingField, so the
 * only raw tabs and newline in a line are those TabLine adds.
 */
#include "listing/listing.h"

#include "basics/basics.h"

std::string ListingField(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  while (!text.empty()) {
    size_t n = Utf8Length(text);
    // Unsigned, since a negative plain char would pass the c < 0x20 test below.
    auto c = static_cast<unsigned char>(text[0]);
    if (n == 0) {
      out += "\ufffd";
      // Consumes just the bad byte, so the loop still advances and decoding resumes at the next
      // one.
      n = 1;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {
      // U+0080..U+009F: terminals that take C1 controls in UTF-8 act on them.
      hex(c);
      // U+0085, bytes c2 85, becomes \xc2\x85.
      hex(static_cast<unsigned char>(text[1]));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string TabLine(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) line += '\t';
    first = false;
    line += ListingField(field);
  }
  // With no fields this is a bare newline.
  return line + '\n';
}
