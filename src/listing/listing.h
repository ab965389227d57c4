#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The line form of the listings (--upcoming, --ledger-report) and of the
// texts they quote back in a message.

// A field of a listing, escaped in the way of MySQL's SELECT ... INTO
// OUTFILE, so that it holds no tab or newline and nothing that moves a
// terminal: a backslash as \\, a tab, LF and CR as \t, \n and \r, each
// other byte 0x00-0x1f and 0x7f, and each of the two bytes of a C1 control
// (U+0080-U+009F), as \x and two lower-case hex digits, and each byte that
// is not valid UTF-8 as U+FFFD.
std::string ListingField(std::string_view text);

// A line of a listing: the fields, each ListingField, separated by tabs and
// ended by a newline.
std::string TabLine(std::initializer_list<std::string_view> fields);
