// Home-page banners: fetched with the app-account session, a banner's link
// checked and opened with the desktop's default handler, and the operator's
// read and replace of the banner configuration.
#pragma once

#include <string>

#include "core/app.hpp"
#include "core/service.hpp"

namespace tandrel::marketing {

// Every action name that begins "marketing_".
Task<ActionResult> handle_marketing(App& app, service::State& state, std::string action, json payload);

// The banner marketing_open acts on: by a text `bannerId`, else the first.
std::optional<json> choose_banner(const json& reply, const json& payload);

}  // namespace tandrel::marketing
