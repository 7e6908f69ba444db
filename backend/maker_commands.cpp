/*
 * Runs the operator and publish commands on a backend opened for that one call. The argument count
 * and the on|off word are checked first, so such a mistake returns before the backend is opened.
 * The command then works through the backend's Context, and its outcome comes back as a short text
 * or a failure.
 */
#include "maker_commands.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "routes.hpp"

namespace tandrel::backend {

bool is_maker_command(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "operator" || args[0] == "publish");
}

Result<std::string> run_maker_command(const BackendOptions& options, const std::vector<std::string>& args) {
  if (!is_maker_command(args)) return fail("unknown command");
  if (args[0] == "operator" && (args.size() != 3 || (args[2] != "on" && args[2] != "off")))
    return fail("usage: operator USER on|off");
  if (args[0] == "publish" && args.size() < 4) return fail("usage: publish VERSION NOTES_FILE|- KEY=HTTPS-URL...");

  auto backend = Backend::open(options);
  if (!backend) return backend.failure();
  Context& context = (*backend)->context();

  if (args[0] == "operator") {
    const bool on = args[2] == "on";
    if (auto s = set_operator(context, args[1], on); !s) return s.failure();
    return std::string(on ? "operator on" : "operator off");
  }

  std::string notes;
  // A notes argument of "-" reads no file and leaves the notes empty.
  if (args[2] != "-") {
    std::ifstream in(args[2], std::ios::binary);
    if (!in) return fail("cannot read the notes file " + args[2]);
    std::ostringstream text;
    text << in.rdbuf();
    notes = text.str();
  }
  std::map<std::string, std::string> platforms;
  for (std::size_t i = 3; i < args.size(); ++i) {
    // Cut at the first "=", so later ones stay in the value: "k=u?a=b" gives key "k" and value
    // "u?a=b".
    auto eq = args[i].find('=');
    if (eq == std::string::npos) return fail("a platform is KEY=HTTPS-URL: " + args[i]);
    // A repeated key overwrites the earlier value.
    platforms[args[i].substr(0, eq)] = args[i].substr(eq + 1);
  }
  if (auto s = publish_release(context, args[1], std::move(notes), platforms); !s) return s.failure();
  return "published " + args[1];
}

}  // namespace tandrel::backend
