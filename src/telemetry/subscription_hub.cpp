#include "telemetry/subscription_hub.h"

#include "common/debug_log.h"
#include "common/json_text.h"
#include "common/stoppable_sleep.h"
#include "common/thread.h"

namespace quor {

using nlohmann::json;

namespace {

// The type names of a "subscriptions" value, or nothing when it does not have that shape.
std::optional<std::pair<std::string, std::set<std::string>>> ReadSubscriptions(const json& value) {
  const auto list = value.find("subscriptions");
  const auto subscriber = value.find("subscriber");
  if (!list->is_array() || subscriber == value.end() || !subscriber->is_string()) return std::nullopt;
  std::set<std::string> names;
  for (const auto& entry : *list) {
    if (!entry.is_string()) return std::nullopt;
    names.insert(entry.get<std::string>());
  }
  return std::make_pair(subscriber->get<std::string>(), std::move(names));
}

}  // namespace

SubscriptionHub::SubscriptionHub(Broadcaster broadcast, ProviderFactory factory)
    : broadcast_(std::move(broadcast)), factory_(std::move(factory)) {}

SubscriptionHub::~SubscriptionHub() {
  std::lock_guard lock(hubMutex_);
  publisher_ = std::jthread();  // stops and joins
  StopPollers(std::exchange(pollers_, {}));
}

void SubscriptionHub::UpdateSubscriptions(const json& value, std::uint64_t connection) {
  if (!value.is_object() || !value.contains("subscriptions")) return;
  const auto parsed = ReadSubscriptions(value);
  if (!parsed) {
    if (DebugLogEnabled()) {
      DebugLog("Ignoring subscriptions that are not a subscriber and a list of names: " + CompactJson(value) + "\n");
    }
    return;
  }
  const auto& [name, wanted] = *parsed;

  std::lock_guard lock(hubMutex_);
  // Even an unchanged request moves the name to the connection that sent it last: a runner
  // that reconnected must not lose it when its old connection is noticed closed.
  owners_[name] = connection;
  if (const auto known = subscribers_.find(name); known != subscribers_.end() && known->second == wanted) {
    return;
  }
  {
    std::unique_lock write(subscribersLock_);
    subscribers_[name] = wanted;
  }
  FollowSubscribers(true);
}

void SubscriptionHub::ForgetConnection(std::uint64_t connection) {
  if (connection == kNoConnection) return;
  std::lock_guard lock(hubMutex_);
  std::vector<std::string> gone;
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (it->second == connection) {
      gone.push_back(it->first);
      it = owners_.erase(it);
    } else {
      ++it;
    }
  }
  if (gone.empty()) return;
  {
    std::unique_lock write(subscribersLock_);
    for (const auto& name : gone) subscribers_.erase(name);
  }
  DebugLogF("Forgetting {} subscriber(s) of a closed connection\n", gone.size());
  // The publisher goes on for those who remain (their cached messages stay as they are).
  FollowSubscribers(false);
}

void SubscriptionHub::FollowSubscribers(bool restartPublisher) {
  std::set<std::string> union_;
  for (const auto& [subscriber, names] : subscribers_) union_.insert(names.begin(), names.end());

  std::map<std::string, Poller> unwanted;
  for (auto it = pollers_.begin(); it != pollers_.end();) {
    if (union_.contains(it->first)) {
      ++it;
    } else {
      unwanted.insert(pollers_.extract(it++));
    }
  }
  StopPollers(std::move(unwanted));

  for (const auto& type : union_) {
    if (pollers_.contains(type)) continue;
    std::shared_future<void> predecessor;
    if (const auto left = stuck_.find(type); left != stuck_.end()) {
      if (left->second.ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        stuck_.erase(left);
      } else {
        predecessor = left->second.ended;
        if (!left->second.told) {
          DebugLogF("Polling {} waits for the poller left behind to end\n", type);
          left->second.told = true;
        }
      }
    }
    auto provider = factory_(type);
    if (!provider) continue;
    try {
      std::promise<void> ended;
      auto future = ended.get_future();
      auto thread = StartThread([type, provider = std::move(provider), latest = latest_, predecessor,
                                 ended = std::move(ended)](std::stop_token stop) mutable {
        PollLoop(stop, type, std::move(provider), *latest, predecessor);  // releases the provider
        ended.set_value();
      });
      pollers_.emplace(type, Poller{std::move(thread), std::move(future)});
    } catch (const std::system_error& failure) {
      DebugLogF("Couldn't start polling {}: {}\n", type, failure.what());
    }
  }

  publishPeriodMs_.store(union_.contains("audio") ? 100 : 1000);
  if (pollers_.empty()) {
    publisher_.request_stop();
  } else if (restartPublisher || !publisher_.joinable() || publisher_.get_stop_token().stop_requested()) {
    publisher_ = StartThread([this](std::stop_token stop) { PublishLoop(stop); });
  }
}

void SubscriptionHub::StopPollers(std::map<std::string, Poller> pollers) {
  for (auto& [name, poller] : pollers) poller.thread.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + stopWait_;
  for (auto& [name, poller] : pollers) {
    if (poller.ended.wait_until(deadline) == std::future_status::ready) {
      poller.thread.join();
    } else {
      // Stuck in its provider (a hung mount, a wedged driver): waiting would hang whoever
      // stops us, the UI thread included. The thread owns its provider and its share of
      // the latest data, so it can finish whenever it does.
      DebugLogF("Polling {} did not stop within {} ms; leaving it behind\n", name, stopWait_.count());
      poller.thread.detach();
      // A poller is only ever stuck in its provider, which it enters after its predecessor
      // ended: this one takes the place of any earlier one.
      stuck_[name] = LeftBehind{poller.ended.share()};
    }
  }
}

void SubscriptionHub::Reset() {
  {
    std::lock_guard lock(hubMutex_);
    publisher_.request_stop();
    StopPollers(std::exchange(pollers_, {}));
    {
      std::unique_lock write(subscribersLock_);
      subscribers_.clear();
    }
    owners_.clear();
  }
  std::lock_guard latest(latest_->mutex);
  latest_->data.clear();
}

std::vector<std::string> SubscriptionHub::PolledTypes() const {
  std::lock_guard lock(hubMutex_);
  std::vector<std::string> names;
  for (const auto& [name, poller] : pollers_) names.push_back(name);
  return names;
}

void SubscriptionHub::PollLoop(std::stop_token stop, const std::string& name, std::shared_ptr<IProvider> provider,
                               Latest& latest, const std::shared_future<void>& predecessor) {
  // Never two threads in one kind of provider: a predecessor stuck in it is waited for,
  // in slices short enough that stopping this one never leaves it behind too.
  if (predecessor.valid()) {
    while (predecessor.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (stop.stop_requested()) return;
    }
  }
  while (!stop.stop_requested()) {
    try {
      auto data = std::make_shared<const json>(provider->GetData());
      std::lock_guard lock(latest.mutex);
      // A poller being stopped keeps its last sample to itself: its type may no longer be
      // wanted, or the data was just cleared.
      if (!stop.stop_requested()) latest.data[name] = std::move(data);
    } catch (const std::exception& failure) {
      // Nothing is published for this round; the next one tries again.
      DebugLogF("Provider {} failed: {}\n", name, failure.what());
    }
    std::chrono::milliseconds interval{1000};
    try {
      interval = provider->GetInterval();
    } catch (const std::exception&) {
    }
    SleepFor(stop, interval);
  }
  // The provider is released here, on its own thread.
}

void SubscriptionHub::PublishLoop(std::stop_token stop) {
  std::unordered_map<std::string, json> cache;
  while (!stop.stop_requested()) {
    std::unordered_map<std::string, std::shared_ptr<const json>> round;
    {
      std::lock_guard lock(latest_->mutex);
      round.swap(latest_->data);
    }
    {
      std::shared_lock read(subscribersLock_);
      for (const auto& [subscriber, names] : subscribers_) {
        auto [entry, added] = cache.try_emplace(subscriber);
        json& message = entry->second;
        if (added) message = {{"type", "subscription_data"}, {"value", {{"subscriber", subscriber}}}};
        for (const auto& [type, data] : round) {
          if (names.contains(type)) message["value"][type] = *data;
        }
        broadcast_(CompactJson(message));
      }
    }
    SleepFor(stop, std::chrono::milliseconds(publishPeriodMs_.load()));
  }
}

}  // namespace quor
