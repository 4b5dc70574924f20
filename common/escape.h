// Names and texts from outside made safe to print: in JSON, and in the
// tables, standard output and messages, where no name may shift a column
// or start a line.
#pragma once

#include <string>
#include <string_view>


// Text as a JSON string, quotes included, always valid UTF-8: a byte that is
// not part of a UTF-8 character is written as \u00XX, the character of its
// value.
std::string json_string(const std::string& s);

// A name as the tables, standard output and messages show it: a backslash,
// tab, newline, other control character or byte that is not UTF-8 is
// written as an escape (\\, \t, \n, \r, \xHH), so that no name can shift a
// column or start a line.
std::string escape_name(std::string_view s);
