#pragma once

#include "support/LoopbackService.h"

#include <map>
#include <optional>
#include <string>

namespace nuvra::test {

struct FormPart
{
    std::string filename;
    std::string contentType;
    std::string data;
};

// The parts of a multipart/form-data request by name; absent when the body does not follow the format.
std::optional<std::map<std::string, FormPart>> parseFormData(const RecordedRequest &request);

} // namespace nuvra::test
