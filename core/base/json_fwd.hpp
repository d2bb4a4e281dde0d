// JSON's declarations for headers that only name values and the path cursor: nlohmann's forward
// header, without the library's body. Whatever builds, reads or writes a value includes
// core/base/json.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace json {

using Value = nlohmann::ordered_json;
class Reader;

}  // namespace json
