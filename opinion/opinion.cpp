/*
 * Builds opinions and replaces their values, passing each new set through validate_opinions, and
 * renders the four fields as text for printing or for messages.
 */
#include "opinion/opinion.hpp"

#include <cmath>
#include <stdexcept>

#include "support/print.hpp"

namespace opix {

// A throw here means that no object exists, unlike in set_parameters, where the refused values
// remain.
Opinion::Opinion(float b_, float d_, float u_, float a_) : b(b_), d(d_), u(u_), a(a_) { validate_opinions(); }

void Opinion::set_parameters(float b_, float d_, float u_, float a_) {
    // The values stay stored even when they are then refused.
    b = b_;
    d = d_;
    u = u_;
    a = a_;
    validate_opinions();
}

void Opinion::refuse() { throw std::range_error("b, d, u, a must be in range [0;1] and b+d+u=1"); }

void Opinion::print_opinion() const {
    print_message("b = %g, d = %g, u = %g, a = %g\n", static_cast<double>(b), static_cast<double>(d),
                  static_cast<double>(u), static_cast<double>(a));
}

std::string Opinion::to_string() const {
    return "b = " + format_general(b) + ", d = " + format_general(d) + ", u = " + format_general(u) +
           ", a = " + format_general(a);
}

}  // namespace opix
