#include "site_rule.hpp"

#include "url.hpp"

namespace tandrel {

bool SiteRule::allows(std::string_view url) const {
  // Read as the browser reads it: the path, query and fragment of a page's
  // address may hold characters ("|", "{", "%zz") a strict URI parser refuses.
  auto parsed = url::parse(url);
  if (!parsed) return false;
  if (parsed->scheme != "https") return false;
  if (!parsed->host || parsed->host->empty()) return false;
  const std::string& host = *parsed->host;
  for (const auto& domain : domains) {
    if (domain.empty()) continue;
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace tandrel
