/*
 * Keeps fields in a vector searched from front to back, so repeated names stay in the order they
 * were added. set removes before it appends, which moves a replaced field to the end of the list.
 */
#include "http/headers.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace cratelens::http {

void Headers::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCaseAscii(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (equalsIgnoreCaseAscii(f.first, name)) return f.second;
    return std::nullopt;
}

}  // namespace cratelens::http
