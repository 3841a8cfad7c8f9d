// Integer members of JSON objects (nlohmann::ordered_json). Results follow
// the status convention: 0 success, -1 failure. Nothing is thrown.
#pragma once

#include <nlohmann/json.hpp>

constexpr int QX_JSON_SUCCESS = 0;
constexpr int QX_JSON_FAILURE = -1;

// A new integer value; serialised as its decimal integer.
nlohmann::ordered_json json_value_init_int(int value) noexcept;

// Sets (or replaces, keeping its place) the member `name` of `object` to the
// integer `value`. -1 when `object` is not an object, `name` is null or
// memory is short.
int json_object_set_int(nlohmann::ordered_json& object, const char* name, int value) noexcept;

// The member `name` of `object` as a number truncated toward zero (clamped to
// the int range); 0 when the object or member is missing or not a number.
int json_object_get_int(const nlohmann::ordered_json& object, const char* name) noexcept;
