#pragma once

#include "platform/json/json_error.h"

namespace zorv::channels {

// A value of the standard method codec: null, booleans, 64-bit integers, decimals, texts,
// lists and maps with text keys. Ordered JSON keeps map keys in order and 443 apart from 443.0,
// and both sides of the host seam write and read it as JSON text unchanged.
using Value = json::Value;

}  // namespace zorv::channels
