// One registration function per route family, each in its own file; the
// backend calls every one of them once at start.
#pragma once

#include <map>
#include <string>

#include "backend.hpp"

namespace tandrel::backend {

// /v1/auth/start, /v1/auth/status, /v1/auth/logout, /v1/auth/callback.
void register_auth_routes(Router& router, Context& context);
// /v1/me (GET, PUT), /v1/me/survey.
void register_account_routes(Router& router, Context& context);
// /v1/sync, /v1/accounts/{accountId}/{kind}/{id} (PUT, DELETE).
void register_sync_routes(Router& router, Context& context);
// /v1/events.
void register_event_routes(Router& router, Context& context);

// /v1/forum/posts and its sub-paths.
void register_forum_routes(Router& router, Context& context);
// /v1/home/banner, /v1/admin/home-banner.
void register_banner_routes(Router& router, Context& context);
// /downloads/latest.json, /downloads.
void register_release_routes(Router& router, Context& context);

// The operator role on a user record (the operator command).
Status set_operator(Context& context, const std::string& user_id, bool on);
// The release the feed and the download page describe (the publish command).
Status publish_release(Context& context, std::string version, std::string notes,
                       const std::map<std::string, std::string>& platforms);

}  // namespace tandrel::backend
