// Where a window of outside pages may go: an https address whose host is one
// of the rule's domains or lies below one, or an origin (a page) it names. The
// same rule serves the window's navigation filter and the guard its web process
// runs before a request of the top page leaves, so the two never disagree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

struct SiteRule {
  std::vector<std::string> domains;  // "pellow.example": it and every host below; "http://h:1/p": that origin (path)

  bool allows(std::string_view url) const;
};

}  // namespace tandrel
