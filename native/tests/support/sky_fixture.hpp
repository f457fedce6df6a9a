// Shared by the tests that compare sky positions with a committed oracle fixture.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace test_support {

// A JSON file under native/tests/data/, parsed once per process.
const nlohmann::json& data_json(const std::string& relative_path);

// Angular separation of two (RA, Dec) positions, degrees; exact near 0 and 180°.
double sky_separation_deg(double ra1, double dec1, double ra2, double dec2);

}  // namespace test_support
