#pragma once
#include "http/context.hpp"
#include "http/router.hpp"

namespace cratelens {

// The "/api" group: open, list, extract and the error lookup.
void SetupAPIRoutes(http::Router& engine);

void handleOpen(http::Context& c);
void handleList(http::Context& c);
void handleExtract(http::Context& c);

}  // namespace cratelens
