#include "telemetry/subscription_hub.h"
#include "common/thread.h"

#include "common/debug_log.h"
#include "common/json_text.h"
#include "common/stoppable_sleep.h"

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
  pollers_.clear();
}

void SubscriptionHub::UpdateSubscriptions(const json& value) {
  if (!value.is_object() || !value.contains("subscriptions")) return;
  const auto parsed = ReadSubscriptions(value);
  if (!parsed) {
    DebugLogF("Ignoring subscriptions that are not a subscriber and a list of names: {}\n",
              CompactJson(value));
    return;
  }
  const auto& [name, wanted] = *parsed;

  std::lock_guard lock(hubMutex_);
  if (const auto known = subscribers_.find(name); known != subscribers_.end() && known->second == wanted) {
    return;
  }
  {
    std::unique_lock write(subscribersLock_);
    subscribers_[name] = wanted;
  }

  std::set<std::string> union_;
  for (const auto& [subscriber, names] : subscribers_) union_.insert(names.begin(), names.end());

  for (auto it = pollers_.begin(); it != pollers_.end();) {
    it = union_.contains(it->first) ? std::next(it) : pollers_.erase(it);  // joins
  }
  for (const auto& type : union_) {
    if (pollers_.contains(type)) continue;
    auto provider = factory_(type);
    if (!provider) continue;
    try {
      pollers_.emplace(type, StartThread([this, type, provider = std::move(provider)](std::stop_token stop) mutable {
                         PollLoop(stop, type, std::move(provider));
                       }));
    } catch (const std::system_error& failure) {
      DebugLogF("Couldn't start polling {}: {}\n", type, failure.what());
    }
  }

  publishPeriodMs_.store(union_.contains("audio") ? 100 : 1000);
  if (!pollers_.empty()) {
    publisher_ = StartThread([this](std::stop_token stop) { PublishLoop(stop); });
  } else {
    publisher_.request_stop();
  }
}

void SubscriptionHub::Reset() {
  std::lock_guard lock(hubMutex_);
  publisher_.request_stop();
  pollers_.clear();
  {
    std::unique_lock write(subscribersLock_);
    subscribers_.clear();
  }
  std::lock_guard latest(latestMutex_);
  latest_.clear();
}

std::vector<std::string> SubscriptionHub::PolledTypes() const {
  std::lock_guard lock(hubMutex_);
  std::vector<std::string> names;
  for (const auto& [name, thread] : pollers_) names.push_back(name);
  return names;
}

void SubscriptionHub::PollLoop(std::stop_token stop, std::string name, std::shared_ptr<IProvider> provider) {
  while (!stop.stop_requested()) {
    try {
      auto data = std::make_shared<const json>(provider->GetData());
      std::lock_guard lock(latestMutex_);
      latest_[name] = std::move(data);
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
      std::lock_guard lock(latestMutex_);
      round.swap(latest_);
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
