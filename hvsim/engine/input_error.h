// What the program refuses of its input: an image that cannot be loaded, an option or
// configuration the machine cannot honour. The program prints what() as one line and exits
// with 2.
#pragma once

#include <stdexcept>

namespace hvsim {

class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace hvsim
