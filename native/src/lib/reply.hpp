// Reply serialisation: JSON text with keys sorted at every depth (nlohmann's object is an
// ordered map), non-finite numbers as null, and invalid UTF-8 replaced instead of throwing.
#pragma once
#include <string>

#include "lib/invocation.hpp"

namespace lib {

std::string to_json_text(const json& v);

}  // namespace lib
