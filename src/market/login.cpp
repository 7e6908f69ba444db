#include "market/login.hpp"

namespace tandrel::login {

LoginStatus initial_login_status() {
  LoginStatus s;
  s.phase = "idle";
  s.message = "扫码后自动识别并保存账号";
  return s;
}

json login_status_json(const LoginStatus& status) {
  return json{{"attempt", status.attempt},
              {"phase", status.phase},
              {"message", status.message},
              {"accountId", status.account_id ? json(*status.account_id) : json(nullptr)},
              {"revision", status.revision}};
}

Result<LoginStatus> login_snapshot(Monitor& monitor) { return monitor.snapshot(); }

}  // namespace tandrel::login
