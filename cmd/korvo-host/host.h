// Pieces of korvo-host shared between its files.
#pragma once

#include <platform/devices.h>

#include "korvo.h"

namespace korvo_host {

inline constexpr const char *kProg = "korvo-host";
// The korvo object as the platform loads it.
inline const kr::ModuleEntry kKorvo = {"korvo", _init, _fini, _info};

// korvo-host --demo: the simulated demonstration job.
int run_demo();

}  // namespace korvo_host
