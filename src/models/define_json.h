#pragma once

#include "models/define.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

// A stored register object that cannot be turned into a record. The message names the offending key.
class RegisterJsonError : public std::runtime_error {
  public:
    RegisterJsonError(const std::string& key, const std::string& problem);
    const std::string& key() const { return m_key; }

  private:
    std::string m_key;
};

// The stored form of a register: twelve keys in a fixed order (other programs and older versions read
// these lists), doubles always written as reals so 0 reads back as 0.0. The chart buffers are not stored.
nlohmann::ordered_json toJson(const RegisterInformation& reg);

// Builds a record from its stored form. Throws RegisterJsonError, and builds nothing, when a required key
// is missing or null, a value has the wrong kind, or an enumeration name is unknown. Unknown keys are
// ignored.
RegisterPtr fromJson(const nlohmann::ordered_json& object);
