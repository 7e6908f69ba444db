#include "site_rule.hpp"

#include "url.hpp"

namespace tandrel {

namespace {

// An entry with a scheme is one origin: any page of it when the entry has no
// path, else that page alone (any query). Plain http only where an entry says so.
bool same_origin(const url::ParsedUrl& page, std::string_view entry) {
  auto allowed = url::parse(entry);
  if (!allowed || !allowed->host) return false;
  if (page.scheme != allowed->scheme || page.host != allowed->host || page.port != allowed->port) return false;
  if (!page.username.empty() || !page.password.empty()) return false;
  return allowed->path == "/" || page.path == allowed->path;
}

}  // namespace

bool SiteRule::allows(std::string_view url) const {
  // Read as the browser reads it: the path, query and fragment of a page's
  // address may hold characters ("|", "{", "%zz") a strict URI parser refuses.
  auto parsed = url::parse(url);
  if (!parsed) return false;
  for (const auto& entry : domains)
    if (entry.find("://") != std::string::npos && same_origin(*parsed, entry)) return true;
  if (parsed->scheme != "https") return false;
  if (!parsed->host || parsed->host->empty()) return false;
  const std::string& host = *parsed->host;
  for (const auto& domain : domains) {
    if (domain.empty() || domain.find("://") != std::string::npos) continue;
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace tandrel
