// The extension module's entry: registers the classes and functions in the
// order Python sees them.
#include "bindings/bind.hpp"

NB_MODULE(opix_cpp, m) {
    using namespace opix::bindings;
    bind_ensemble(m);
    bind_model(m);
    bind_opinion_functions(m);
    bind_opinion(m);
}
