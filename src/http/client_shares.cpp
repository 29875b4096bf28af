/*
 * Keeps a decaying total of handler seconds per client and compares it with the mean. Charging
 * adds time, and a periodic review recomputes the mean over the clients it keeps. Both public
 * methods take the mutex; decayed() and review() rely on the caller holding it.
 */
#include "http/client_shares.hpp"

#include <cmath>

namespace cratelens::http {

namespace {

// Clients with less than this (seconds, decayed) neither count nor are remembered.
constexpr double kForgotten = 0.0005;
// Above the mean by this much a client is held back; under the mean it is not any more.
constexpr double kAboveMargin = 1.2;
// The mean may lag by about this much, which spares most calls a pass over all clients.
constexpr auto kReviewEvery = std::chrono::milliseconds(200);

}  // namespace

ClientShares::ClientShares(std::chrono::milliseconds halfLife)
    : halfLifeSeconds_(std::chrono::duration<double>(halfLife).count()) {}

double ClientShares::decayed(Share& s, Clock::time_point now) const {
    if (now > s.at) {
        double dt = std::chrono::duration<double>(now - s.at).count();
        // With a half-life of 1 s, 0.8 s used becomes 0.2 after 2 s.
        s.used *= std::exp2(-dt / halfLifeSeconds_);
        s.at = now;
    }
    return s.used;
}

void ClientShares::review(Clock::time_point now) {
    reviewed_ = now;
    double total = 0;
    counted_ = 0;
    for (auto it = shares_.begin(); it != shares_.end();) {
        double used = decayed(it->second, now);
        if (used < kForgotten) {
            it = shares_.erase(it);
            continue;
        }
        total += used;
        ++counted_;
        ++it;
    }
    mean_ = counted_ > 0 ? total / static_cast<double>(counted_) : 0;
}

void ClientShares::charge(const std::string& client, std::chrono::nanoseconds used, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto [it, added] = shares_.try_emplace(client);
    // A new entry must start at now, or its decay would be reckoned from the clock's epoch.
    if (added) it->second.at = now;
    decayed(it->second, now);
    it->second.used += std::chrono::duration<double>(used).count();
    if (now - reviewed_ >= kReviewEvery) review(now);
}

bool ClientShares::aboveShare(const std::string& client, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = shares_.find(client);
    if (it == shares_.end()) return false;
    if (now - reviewed_ >= kReviewEvery) review(now);
    if (counted_ < 2) return it->second.above = false;
    double used = decayed(it->second, now);
    // With a mean of 0.5 a client is marked above 0.6 and cleared at 0.5 or less.
    if (it->second.above) {
        it->second.above = used > mean_;
    } else {
        it->second.above = used > mean_ * kAboveMargin;
    }
    return it->second.above;
}

}  // namespace cratelens::http
