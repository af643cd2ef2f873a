#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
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
//
// Locks: the hub lock, then the subscriber lock. The latest-data lock is never held with
// another lock. Stopping never waits on a provider for long: a poller stuck in its
// provider (a hung network mount, a wedged driver) is left behind after a bound, and since
// it owns its provider and the latest-data store jointly, it touches nothing of the hub.
class SubscriptionHub {
 public:
  using Broadcaster = std::function<void(const std::string&)>;
  using ProviderFactory = std::function<std::shared_ptr<IProvider>(std::string_view)>;
  // A subscriber registered over no connection stays until Reset.
  static constexpr std::uint64_t kNoConnection = 0;
  // How long stopping waits for a poller to notice.
  static constexpr std::chrono::milliseconds kDefaultStopWait{1000};

  explicit SubscriptionHub(Broadcaster broadcast, ProviderFactory factory = CreateProvider);
  ~SubscriptionHub();
  SubscriptionHub(const SubscriptionHub&) = delete;
  SubscriptionHub& operator=(const SubscriptionHub&) = delete;

  // The "value" of a "subscriptions" message: {"subscriber": name, "subscriptions": [types]},
  // received over `connection`.
  void UpdateSubscriptions(const nlohmann::json& value, std::uint64_t connection = kNoConnection);

  // `connection` has closed: the subscribers it registered last are forgotten.
  void ForgetConnection(std::uint64_t connection);

  // Drops every subscription and stops all polling (the wallpaper stopped).
  void Reset();

  // Tests shorten the wait for a poller that does not stop. Set before the first update.
  void SetStopWait(std::chrono::milliseconds wait) { stopWait_ = wait; }

  int PublishPeriodMs() const { return publishPeriodMs_.load(); }
  std::vector<std::string> PolledTypes() const;

 private:
  friend class SubscriptionHubTestAccess;

  // The newest sample of each type not yet taken by the publisher. Shared with the
  // pollers, so one left behind still writes somewhere valid.
  struct Latest {
    std::mutex mutex;  // never held with another lock
    std::unordered_map<std::string, std::shared_ptr<const nlohmann::json>> data;
  };
  struct Poller {
    std::jthread thread;
    std::future<void> ended;  // ready once the thread has released its provider
  };

  static void PollLoop(std::stop_token stop, const std::string& name, std::shared_ptr<IProvider> provider,
                       Latest& latest, const std::shared_future<void>& predecessor);
  void PublishLoop(std::stop_token stop);
  // Pollers and the publisher after a change of `subscribers_`; under hubMutex_.
  void FollowSubscribers(bool restartPublisher);
  // Asks every poller to stop, then waits for them all until one shared deadline.
  void StopPollers(std::map<std::string, Poller> pollers);

  const Broadcaster broadcast_;
  const ProviderFactory factory_;
  std::chrono::milliseconds stopWait_ = kDefaultStopWait;

  // Serialises UpdateSubscriptions, ForgetConnection and Reset (the callers may already
  // hold the message lock, so this is the hub's own).
  mutable std::mutex hubMutex_;

  std::unordered_map<std::string, std::set<std::string>> subscribers_;  // write: exclusive lock
  mutable std::shared_mutex subscribersLock_;
  std::unordered_map<std::string, std::uint64_t> owners_;  // under hubMutex_: who registered a name last

  std::map<std::string, Poller> pollers_;  // under hubMutex_
  // Pollers left behind stuck in their provider, by type. A new poller of that type waits
  // for its predecessor to end before it asks its own provider, so each type has at most
  // one thread stuck, however often it is subscribed again.
  struct LeftBehind {
    std::shared_future<void> ended;
    bool told = false;  // a successor's wait was logged
  };
  std::map<std::string, LeftBehind> stuck_;  // under hubMutex_
  std::jthread publisher_;                 // under hubMutex_

  const std::shared_ptr<Latest> latest_ = std::make_shared<Latest>();

  std::atomic<int> publishPeriodMs_{1000};
};

}  // namespace quor
