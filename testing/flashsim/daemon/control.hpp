// The control language: one line written to the simulator's control file sets a rule of the
// model (fail, kill, corrupt, result, lock, unlock, clear), sets the board controller's clock
// or the install flag, marks the journal, or makes a request with its whole argument.
#pragma once

#include <string>
#include <string_view>

#include "flash_model.hpp"

namespace vexo::flashsim {

// Runs one control line on the model. Returns 0 or -errno; *reply gets the answer (or the
// reason).
int RunControl(FlashModel &model, std::string_view line, std::string *reply);

}  // namespace vexo::flashsim
