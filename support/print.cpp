/*
 * Forwards variadic messages to standard output and renders floats as text, both through C stdio.
 */
#include "support/print.hpp"

#include <cstdarg>
#include <cstdio>

namespace opix {

int print_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = std::vprintf(format, args);
    va_end(args);
    return written;
}

std::string format_general(float value) {
    // Never truncates: with "%g"'s six significant digits, even -1.17549e-38 takes 12 characters.
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace opix
