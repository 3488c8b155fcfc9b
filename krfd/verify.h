// Signature check (-n FILE -g SIGNATURE --verify --public-key KEY): exit 0 when it matches.
#pragma once

#include "options.h"

namespace krfd {

int run_verify(const Options& options);

}  // namespace krfd
