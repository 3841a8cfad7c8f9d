#include "qxlb_json.h"

#include <climits>
#include <cmath>
#include <cstdint>

namespace {

int clampToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);  // truncates toward zero
}

int clampToInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

nlohmann::ordered_json json_value_init_int(int value) noexcept { return nlohmann::ordered_json(value); }

int json_object_set_int(nlohmann::ordered_json& object, const char* name, int value) noexcept {
  if (!name || !object.is_object()) return QX_JSON_FAILURE;
  try {
    object[name] = json_value_init_int(value);
  } catch (...) {
    return QX_JSON_FAILURE;
  }
  return QX_JSON_SUCCESS;
}

int json_object_get_int(const nlohmann::ordered_json& object, const char* name) noexcept {
  if (!name || !object.is_object()) return 0;
  try {
    auto it = object.find(name);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) {
      const uint64_t u = it->get<uint64_t>();
      return u > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
    }
    if (it->is_number_integer()) return clampToInt(it->get<int64_t>());
    if (it->is_number_float()) return clampToInt(it->get<double>());
  } catch (...) {
  }
  return 0;
}
