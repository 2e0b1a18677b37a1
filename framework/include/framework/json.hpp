#pragma once
#include <nlohmann/json.hpp>

namespace framework {
using Json = nlohmann::json;
}
