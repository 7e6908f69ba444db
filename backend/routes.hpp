// One registration function per route family, each in its own file; the
// backend calls every one of them once at start.
#pragma once

#include "backend.hpp"

namespace tandrel::backend {

// /v1/auth/start, /v1/auth/status, /v1/auth/logout, /v1/auth/callback.
void register_auth_routes(Router& router, Context& context);
// /v1/me (GET, PUT), /v1/me/survey.
void register_account_routes(Router& router, Context& context);

}  // namespace tandrel::backend
