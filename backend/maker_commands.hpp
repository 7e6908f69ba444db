// The operator's commands beside the server: grant or take back the banner
// operator role, and publish the release the update feed describes.
//   tandrel-backend operator USER on|off --data DIR
//   tandrel-backend publish VERSION NOTES_FILE|- KEY=HTTPS-URL... --data DIR
#pragma once

#include <string>
#include <vector>

#include "backend.hpp"

namespace tandrel::backend {

bool is_maker_command(const std::vector<std::string>& args);
// Answers the line to print on success, or the failure text.
Result<std::string> run_maker_command(const BackendOptions& options, const std::vector<std::string>& args);

}  // namespace tandrel::backend
