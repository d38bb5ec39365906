// The system's base exception type. Every failure the system reports carries an exact
// message text, readable through what(); the engine turns it into the 500 reply body and
// start-up shows it in the error box.
#pragma once

#include <stdexcept>
#include <string>

namespace cardsrv {

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace cardsrv
