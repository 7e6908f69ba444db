#include "maker/cloud.hpp"

namespace tandrel::cloud {

json status_json(const CloudBackupStatus& status) {
  json out = {{"configured", status.configured}, {"running", status.running}, {"error", status.error}};
  if (status.last_success_at) out["lastSuccessAt"] = *status.last_success_at;
  if (status.report) out["report"] = *status.report;
  return out;
}

CloudBackupStatus Backup::status() const {
  std::lock_guard g(mutex_);
  return status_;
}

void Backup::set_status(CloudBackupStatus status) {
  std::lock_guard g(mutex_);
  status_ = std::move(status);
}

std::shared_ptr<Backup> initial_cloud_status() { return std::make_shared<Backup>(); }

json cloud_status_json(const Backup& backup) { return status_json(backup.status()); }

}  // namespace tandrel::cloud
