// The printf-style output of the debugging printout and of the text forms.
#pragma once

#include <string>

namespace opix {

// Writes to the process's standard output stream (C stdio, not Python's
// sys.stdout); returns what printf returns.
int print_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf's "%g" of a float32 value, as the text forms show numbers.
std::string format_general(float value);

}  // namespace opix
