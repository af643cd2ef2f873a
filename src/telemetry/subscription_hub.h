#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "telemetry/provider.h"

namespace quor {

// Who wants which system data, one polling thread per wanted data type, and a publisher
// that broadcasts one "subscription_data" message per subscriber every period (100 ms while
// anyone wants "audio", 1000 ms otherwise).
class SubscriptionHub {
 public:
  using Broadcaster = std::function<void(const std::string&)>;
  using ProviderFactory = std::function<std::shared_ptr<IProvider>(std::string_view)>;

  explicit SubscriptionHub(Broadcaster broadcast, ProviderFactory factory = CreateProvider);
  ~SubscriptionHub();
  SubscriptionHub(const SubscriptionHub&) = delete;
  SubscriptionHub& operator=(const SubscriptionHub&) = delete;

  // The "value" of a "subscriptions" message: {"subscriber": name, "subscriptions": [types]}.
  void UpdateSubscriptions(const nlohmann::json& value);

  // Drops every subscription and stops all polling (the wallpaper stopped).
  void Reset();

  int PublishPeriodMs() const { return publishPeriodMs_.load(); }
  std::vector<std::string> PolledTypes() const;

 private:
  void PollLoop(std::stop_token stop, std::string name, std::shared_ptr<IProvider> provider);
  void PublishLoop(std::stop_token stop);

  const Broadcaster broadcast_;
  const ProviderFactory factory_;

  // Serialises UpdateSubscriptions and Reset (the callers may already hold the message
  // lock, so this is the hub's own).
  mutable std::mutex hubMutex_;

  std::unordered_map<std::string, std::set<std::string>> subscribers_;  // write: exclusive lock
  mutable std::shared_mutex subscribersLock_;

  std::map<std::string, std::jthread> pollers_;  // under hubMutex_
  std::jthread publisher_;                       // under hubMutex_

  std::unordered_map<std::string, std::shared_ptr<const nlohmann::json>> latest_;
  std::mutex latestMutex_;  // never held with another lock

  std::atomic<int> publishPeriodMs_{1000};
};

}  // namespace quor
