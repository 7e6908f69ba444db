#include "fairness.hpp"

#include <algorithm>
#include <functional>

#include "network.hpp"
#include "platform/text.hpp"

namespace tandrel::backend {

std::string user_principal(std::string_view user_id) { return "u " + std::string(user_id); }

std::string network_principal(std::string_view address) { return "n " + client_group(address); }

std::string_view bearer_token(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || !text::ascii_iequals(value.substr(0, kScheme.size()), kScheme)) return {};
  value.remove_prefix(kScheme.size());
  if (value.front() != ' ' && value.front() != '\t') return {};
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

Budget::Budget(std::size_t total, std::size_t share)
    : total_(total), share_(share ? share : std::max<std::size_t>(total / 4, 1)) {}

std::size_t Budget::held_by(const std::string& principal) const {
  auto it = holders_.find(principal);
  return it == holders_.end() ? 0 : it->second.n;
}

std::size_t Budget::largest() const { return amounts_.empty() ? 0 : amounts_.rbegin()->first; }

void Budget::count_amount(std::size_t n, bool add) {
  if (add) {
    ++amounts_[n];
  } else if (auto it = amounts_.find(n); it != amounts_.end() && --it->second == 0) {
    amounts_.erase(it);
  }
}

bool Budget::full_for(const std::string& principal) const { return held_by(principal) >= share_; }

std::optional<std::vector<Budget::Use>> Budget::room_for(const std::string& principal, std::size_t n) const {
  std::vector<Use> cut;
  if (n > total_) return std::nullopt;
  const std::size_t asker_holds = held_by(principal);
  // A client holding nothing is served from whoever holds most; one holding
  // some only from one holding more than it would, so holders never cut
  // each other back and forth.
  const std::size_t bar = asker_holds == 0 ? 0 : asker_holds + n;
  std::size_t held = held_;
  // What each holder has left after the cuts chosen so far, and where its
  // next oldest use is.
  std::unordered_map<std::string, std::pair<std::size_t, std::map<std::uint64_t, Use>::const_iterator>> left;
  while (held + n > total_) {
    const std::string* most = nullptr;
    std::size_t most_n = 0;
    std::uint64_t most_oldest = 0;
    for (const auto& [p, h] : holders_) {
      if (p == principal) continue;
      auto at = left.find(p);
      const std::size_t now_n = at == left.end() ? h.n : at->second.first;
      auto next = at == left.end() ? h.uses.begin() : at->second.second;
      if (next == h.uses.end()) continue;
      // Among equals, the one whose next use is oldest.
      if (now_n > most_n || (now_n == most_n && most && next->first < most_oldest))
        most_n = now_n, most = &p, most_oldest = next->first;
    }
    if (!most || most_n <= bar) return std::nullopt;
    const Holder& h = holders_.at(*most);
    auto [at, fresh] = left.try_emplace(*most, h.n, h.uses.begin());
    auto& [remaining, next] = at->second;
    if (next == h.uses.end()) return std::nullopt;
    const std::size_t size = uses_.at(next->second).n;
    cut.push_back(next->second);
    ++next;
    remaining -= std::min(remaining, size);
    held -= std::min(held, size);
  }
  return cut;
}

std::optional<Budget::Use> Budget::giving_way(const std::string& principal, std::size_t n) const {
  const Holder* most = nullptr;
  for (const auto& [p, h] : holders_) {
    if (p == principal || h.uses.empty()) continue;
    // Among equals, the one whose oldest use is oldest.
    if (!most || h.n > most->n || (h.n == most->n && h.uses.begin()->first < most->uses.begin()->first)) most = &h;
  }
  if (!most || most->n <= held_by(principal) + n || most->uses.empty()) return std::nullopt;
  return most->uses.begin()->second;
}

Budget::Taken Budget::take(const std::string& principal, Use use, std::size_t n, bool always, bool keep) {
  give(use);
  Taken taken;
  if (!always) {
    const std::size_t mine = held_by(principal);
    if (n > share_ || mine > share_ - n) {
      taken.past_share = true;
      return taken;
    }
    auto room = room_for(principal, n);
    if (!room) return taken;
    taken.cut = std::move(*room);
    for (Use c : taken.cut) give(c);
  }
  auto [at, fresh] = holders_.try_emplace(principal);
  auto& holder = at->second;
  const std::uint64_t order = next_order_++;
  if (!fresh) count_amount(holder.n, false);
  holder.n += n;
  count_amount(holder.n, true);
  if (!keep) holder.uses.emplace(order, use);
  uses_[use] = UseInfo{principal, n, order};
  held_ += n;
  taken.ok = true;
  return taken;
}

void Budget::give(Use use) {
  auto it = uses_.find(use);
  if (it == uses_.end()) return;
  auto h = holders_.find(it->second.principal);
  if (h != holders_.end()) {
    count_amount(h->second.n, false);
    h->second.n -= std::min(h->second.n, it->second.n);
    h->second.uses.erase(it->second.order);
    if (h->second.n == 0 && h->second.uses.empty()) {
      holders_.erase(h);
    } else {
      count_amount(h->second.n, true);
    }
  }
  held_ -= std::min(held_, it->second.n);
  uses_.erase(it);
}

RoomChoice choose_room(const PlaceLists& places, const Budget& in_progress, const Budget& waiting,
                       const RoomRules& rules, std::chrono::steady_clock::time_point now) {
  auto had = [&](const Holding& h) { return now - h.since; };
  // Each list is in the order its places were taken, so a look for ones
  // held at least `held` ends at the first one held less: under a flood of
  // fresh connects the lists are all fresh, and a look over each of them at
  // every accept would cost more than the accept.
  auto first_of = [&](Place p, const std::function<bool(const Holding&)>& fits,
                      std::chrono::steady_clock::duration held = {}) -> const Holding* {
    for (const Holding* h : places[static_cast<int>(p)]) {
      if (had(*h) < held) break;
      if (fits(*h)) return h;
    }
    return nullptr;
  };
  auto any = [](const Holding&) { return true; };
  auto slow_body = [&](const Holding& h) {
    if (rules.min_body_rate == 0 || had(h) < rules.pace_grace) return false;
    const double seconds = std::chrono::duration<double>(had(h)).count();
    return static_cast<double>(h.body_got.load()) < static_cast<double>(rules.min_body_rate) * seconds;
  };
  // Bytes waiting unread are a request on its way, not an idle connection.
  auto silent = [&](const Holding& h) { return !rules.has_sent(h); };
  if (auto h = first_of(Place::draining, any)) return {h, "it was answered early and on its way out"};
  // A connection accepted (or answered) a moment ago has had no time to send
  // its request: under a flood of reconnects, taking it as idle would close
  // every fresh client before its first byte is read.
  if (auto h = first_of(Place::idle, silent, rules.fresh_idle)) return {h, "it had no request in progress"};
  if (auto h = first_of(Place::body, [](const Holding& h) { return !h.signed_in; }))
    return {h, "its body came without a valid session"};
  if (auto h = first_of(Place::body, slow_body, rules.pace_grace))
    return {h, "its body came slower than " + std::to_string(rules.min_body_rate) + " bytes a second"};
  // A head comes in one piece or a few close together; one still arriving
  // after the grace is being held back.
  if (auto h = first_of(Place::head, any, rules.pace_grace)) return {h, "its request head was arriving slowly"};
  // A flood of connects from one network makes room among its own, unless
  // a client holds more requests in progress than the network holds such
  // connections.
  const std::size_t most_in_progress = in_progress.largest();
  auto flooding = [&](const Holding& h) {
    const std::size_t n = waiting.held_by(h.network);
    return n > 1 && n >= most_in_progress && silent(h);
  };
  // Connects from thousands of addresses, one each, leave no network that
  // floods: then the look over every idle place is skipped.
  const bool some_network_floods = waiting.largest() >= std::max<std::size_t>(2, most_in_progress);
  if (auto h = some_network_floods ? first_of(Place::idle, flooding) : nullptr)
    return {h, "it had sent nothing, as " + std::to_string(waiting.held_by(h->network)) +
                   " connections of its network had not"};
  // A client holding many places gives one up before a client mid-send, or
  // one whose request is on its way (its first bytes may lag its connect on
  // a busy machine), which holds little: else its own reconnects, or anyone
  // else's, would close them.
  if (auto cut = in_progress.giving_way({}, 1))
    for (Place p : {Place::body, Place::busy})
      for (const Holding* h : places[static_cast<int>(p)])
        if (h->owner == *cut)
          return {h, "its client held the most places with a request in progress (" +
                         std::to_string(in_progress.largest()) + ")"};
  if (auto h = first_of(Place::idle, silent)) return {h, "it had sent nothing"};
  // A head arriving at a normal pace is a client mid-send: it outlasts
  // connections that have sent nothing.
  if (auto h = first_of(Place::head, any)) return {h, "its request head was still arriving"};
  if (auto h = first_of(Place::idle, any)) return {h, "its request had not been read yet"};
  return {};
}

}  // namespace tandrel::backend
