#include "fakes/fault_proxy.hpp"

#include <thread>

#include "platform/http.hpp"
#include "platform/text.hpp"

namespace tandrel::fakes {

FaultProxy::FaultProxy(std::string upstream)
    : upstream_(std::move(upstream)),
      client_(std::make_shared<HttpClient>(HttpOptions{})),
      server_([this](const RecordedRequest& r) { return handle(r); }) {}

FaultProxy::~FaultProxy() = default;

void FaultProxy::script(const std::string& method, const std::string& path, Fault fault, int times) {
  std::lock_guard g(mutex_);
  scripts_[{method, path}].push_back(Scripted{std::move(fault), times});
}

void FaultProxy::clear() {
  std::lock_guard g(mutex_);
  scripts_.clear();
}

std::vector<RecordedRequest> FaultProxy::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path() == path) out.push_back(std::move(r));
  return out;
}

Reply FaultProxy::handle(const RecordedRequest& request) {
  std::optional<Fault> fault;
  {
    std::lock_guard g(mutex_);
    auto it = scripts_.find({request.method, request.path()});
    if (it != scripts_.end() && !it->second.empty()) {
      Scripted& s = it->second.front();
      fault = s.fault;
      if (s.left > 0 && --s.left == 0) it->second.pop_front();
    }
  }
  if (!fault) return forward(request);
  if (fault->drop) {
    Reply r;
    r.delay = fault->delay;
    r.drop = true;
    return r;
  }
  if (fault->raw) {
    Reply r;
    r.delay = fault->delay;
    r.raw = fault->raw;
    return r;
  }
  if (fault->status || fault->body) {
    Reply r = Reply::json(fault->body.value_or(""), fault->status.value_or(200));
    r.delay = fault->delay;
    return r;
  }
  // A delay alone: wait, then let the real server answer.
  std::this_thread::sleep_for(fault->delay);
  return forward(request);
}

Reply FaultProxy::forward(const RecordedRequest& request) {
  HttpRequest out;
  out.method = request.method;
  out.url = upstream_ + request.target;
  out.body = request.body;
  for (const auto& [name, value] : request.headers) {
    if (text::ascii_iequals(name, "Authorization") || text::ascii_iequals(name, "Content-Type") ||
        text::ascii_iequals(name, "Accept"))
      out.headers.emplace_back(name, value);
  }
  auto answer = client_->perform(out);
  if (std::holds_alternative<HttpError>(answer)) {
    Reply r;
    r.drop = true;  // the upstream failed: the client sees a transport failure
    return r;
  }
  auto& response = std::get<HttpResponse>(answer);
  Reply r;
  r.status = static_cast<int>(response.status);
  for (const auto& [name, value] : response.headers) {
    if (text::ascii_iequals(name, "Content-Type")) r.headers.emplace_back(name, value);
  }
  r.body = std::move(response.body);
  return r;
}

}  // namespace tandrel::fakes
