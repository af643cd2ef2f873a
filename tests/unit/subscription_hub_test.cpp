#include "telemetry/subscription_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "common/debug_log.h"
#include "fakes/fakes.h"
#include "support/eventually.h"

namespace quor {

// Holds the hub's latest-data lock, as a poller or the publisher would.
class SubscriptionHubTestAccess {
 public:
  static std::unique_lock<std::mutex> HoldLatest(SubscriptionHub& hub) { return std::unique_lock(hub.latest_->mutex); }
};

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;

// Collects broadcasts with their arrival times.
class Recorder {
 public:
  void operator()(const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back({std::chrono::steady_clock::now(), json::parse(text)});
    }
    changed_.notify_all();
  }
  // Messages for `subscriber` that arrive within `window` from now.
  std::vector<std::pair<std::chrono::steady_clock::time_point, json>> For(const std::string& subscriber,
                                                                          std::chrono::milliseconds window) {
    std::this_thread::sleep_for(window);
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::chrono::steady_clock::time_point, json>> result;
    for (const auto& m : messages_) {
      if (m.second["value"]["subscriber"] == subscriber) result.push_back(m);
    }
    return result;
  }
  bool WaitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& m : messages_) {
        if (match(m.second)) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, json>> messages_;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest()
      : hub_([this](const std::string& text) { recorder_(text); },
             [this](std::string_view name) -> std::shared_ptr<IProvider> {
               if (name == "unknown") return nullptr;
               std::lock_guard lock(mutex_);
               ++created_[std::string(name)];
               const std::string type(name);
               if (type == "stuck") {
                 // Blocks in its first sample until the test lets go (a hung network mount).
                 return std::make_shared<test::FakeProvider>(
                     [stuck = stuck_, alive = std::make_shared<Alive>(stuck_)]() -> json {
                       std::unique_lock lock(stuck->mutex);
                       stuck->entered = true;
                       stuck->mostInside = std::max(stuck->mostInside, ++stuck->inside);
                       stuck->changed.notify_all();
                       stuck->changed.wait(lock, [&] { return stuck->released; });
                       --stuck->inside;
                       return json::array({"stuck"});
                     },
                     1000ms);
               }
               if (type == "flaky") {
                 return std::make_shared<test::FakeProvider>(
                     [calls = std::make_shared<int>(0)]() -> json {
                       if ((*calls)++ == 0) throw std::runtime_error("first sample failed");
                       return json{{"ok", *calls}};
                     },
                     100ms);
               }
               return std::make_shared<test::FakeProvider>([type] { return json::array({type}); },
                                                           type == "audio" ? 100ms : 1000ms);
             }) {}

  static json Subscribe(const std::string& who, std::vector<std::string> types) {
    return json{{"subscriber", who}, {"subscriptions", types}};
  }
  int Created(const std::string& type) {
    std::lock_guard lock(mutex_);
    return created_[type];
  }

  struct Stuck {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    int inside = 0;      // threads in the provider now
    int mostInside = 0;  // at any one time
    std::atomic<bool> providerAlive{false};
    void Release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
  };
  // Marks the stuck provider's life.
  struct Alive {
    explicit Alive(std::shared_ptr<Stuck> stuck) : stuck(std::move(stuck)) { this->stuck->providerAlive = true; }
    ~Alive() { stuck->providerAlive = false; }
    std::shared_ptr<Stuck> stuck;
  };

  Recorder recorder_;
  std::mutex mutex_;
  std::map<std::string, int> created_;
  std::shared_ptr<Stuck> stuck_ = std::make_shared<Stuck>();
  SubscriptionHub hub_;
};

TEST_F(HubTest, DuplicatesFallTogetherAndARepeatChangesNothing) {
  hub_.UpdateSubscriptions(Subscribe("A", {"cpu", "cpu"}));
  EXPECT_THAT(hub_.PolledTypes(), ElementsAre("cpu"));
  EXPECT_EQ(hub_.PublishPeriodMs(), 1000);
  ASSERT_TRUE(recorder_.WaitFor([](const json& m) { return m["value"].contains("cpu"); }));

  // A restarted publisher would send at once; the same request must not restart it.
  std::this_thread::sleep_for(100ms);
  recorder_.Clear();
  hub_.UpdateSubscriptions(Subscribe("A", {"cpu"}));
  EXPECT_TRUE(recorder_.For("A", 400ms).empty());
  EXPECT_EQ(Created("cpu"), 1);
}

TEST_F(HubTest, TwoSubscribersGetTheirOwnMessageEveryRound) {
  hub_.UpdateSubscriptions(Subscribe("A", {"cpu", "audio"}));
  hub_.UpdateSubscriptions(Subscribe("B", {"ram"}));
  EXPECT_THAT(hub_.PolledTypes(), ElementsAre("audio", "cpu", "ram"));
  EXPECT_EQ(hub_.PublishPeriodMs(), 100);

  const auto forA = recorder_.For("A", 1200ms);
  ASSERT_GE(forA.size(), 8u) << "ten rounds a second";
  EXPECT_EQ(forA.back().second, (json{{"type", "subscription_data"},
                                      {"value", {{"subscriber", "A"}, {"audio", {"audio"}}, {"cpu", {"cpu"}}}}}));
  const auto forB = recorder_.For("B", 0ms);
  EXPECT_EQ(forB.back().second["value"], (json{{"subscriber", "B"}, {"ram", {"ram"}}}));

  // A gives up everything: its pollers stop, the period goes back to a second, and A's
  // message (now only its name, the cache was reset) still goes out while B keeps it alive.
  hub_.UpdateSubscriptions(Subscribe("A", {}));
  EXPECT_THAT(hub_.PolledTypes(), ElementsAre("ram"));
  EXPECT_EQ(hub_.PublishPeriodMs(), 1000);
  recorder_.Clear();
  const auto slower = recorder_.For("A", 2300ms);
  ASSERT_GE(slower.size(), 2u);
  ASSERT_LE(slower.size(), 3u);
  EXPECT_EQ(slower.back().second["value"], (json{{"subscriber", "A"}}));
  EXPECT_GE(slower[1].first - slower[0].first, 900ms);

  hub_.UpdateSubscriptions(Subscribe("B", {}));
  EXPECT_TRUE(hub_.PolledTypes().empty());
  std::this_thread::sleep_for(200ms);
  recorder_.Clear();
  EXPECT_EQ(recorder_.For("B", 1300ms).size(), 0u) << "no pollers, no publisher";
}

TEST_F(HubTest, UnknownTypesStartNothingAndMalformedValuesAreIgnored) {
  DebugLogCapture log;
  hub_.UpdateSubscriptions(Subscribe("A", {"unknown"}));
  EXPECT_TRUE(hub_.PolledTypes().empty());
  for (const json& bad : {json{{"subscriber", "A"}}, json::array({1}), json{{"subscriber", "A"}, {"subscriptions", "cpu"}},
                          json{{"subscriber", 5}, {"subscriptions", {"cpu"}}},
                          json{{"subscriber", "A"}, {"subscriptions", {"cpu", 7}}}}) {
    hub_.UpdateSubscriptions(bad);
  }
  EXPECT_TRUE(hub_.PolledTypes().empty());
  EXPECT_EQ(recorder_.For("A", 300ms).size(), 0u);
  EXPECT_EQ(log.Lines().size(), 3u) << "the three shaped-but-wrong values are logged";
}

TEST_F(HubTest, AProviderThatThrowsSkipsThatRoundOnly) {
  DebugLogCapture log;
  hub_.UpdateSubscriptions(Subscribe("A", {"flaky"}));
  ASSERT_TRUE(recorder_.WaitFor([](const json& m) { return m["value"].contains("flaky"); }));
  EXPECT_TRUE(log.Contains("Provider flaky failed: first sample failed\n"));
}

TEST_F(HubTest, ResetStopsAllData) {
  hub_.UpdateSubscriptions(Subscribe("A", {"cpu", "audio"}));
  ASSERT_TRUE(recorder_.WaitFor([](const json& m) { return m["value"].contains("cpu"); }));
  hub_.Reset();
  EXPECT_TRUE(hub_.PolledTypes().empty());
  std::this_thread::sleep_for(150ms);
  recorder_.Clear();
  EXPECT_EQ(recorder_.For("A", 400ms).size(), 0u);

  // Only a new request brings data back.
  hub_.UpdateSubscriptions(Subscribe("A", {"cpu"}));
  EXPECT_TRUE(recorder_.WaitFor([](const json& m) { return m["value"].contains("cpu"); }));
}

TEST_F(HubTest, AClosedConnectionTakesTheSubscribersItRegisteredLast) {
  hub_.UpdateSubscriptions(Subscribe("A", {"cpu"}), 1);
  hub_.UpdateSubscriptions(Subscribe("B", {"ram"}), 2);
  hub_.UpdateSubscriptions(Subscribe("C", {"audio"}), 1);
  // A's runner reconnected and asked for the same again before its old connection closed.
  hub_.UpdateSubscriptions(Subscribe("A", {"cpu"}), 3);
  hub_.UpdateSubscriptions(Subscribe("D", {"ram"}));  // over no connection: kept until Reset

  hub_.ForgetConnection(1);
  EXPECT_THAT(hub_.PolledTypes(), ElementsAre("cpu", "ram")) << "C went, A stayed with its new connection";
  EXPECT_EQ(hub_.PublishPeriodMs(), 1000);
  hub_.ForgetConnection(1);  // nothing left of it
  hub_.ForgetConnection(3);
  EXPECT_THAT(hub_.PolledTypes(), ElementsAre("ram"));
  std::this_thread::sleep_for(100ms);
  recorder_.Clear();
  EXPECT_TRUE(recorder_.For("A", 1200ms).empty());
  EXPECT_FALSE(recorder_.For("D", 0ms).empty()) << "the others' rounds go on";

  hub_.ForgetConnection(2);
  hub_.UpdateSubscriptions(Subscribe("D", {}));
  EXPECT_TRUE(hub_.PolledTypes().empty());
  std::this_thread::sleep_for(200ms);
  recorder_.Clear();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(recorder_.Count(), 0u) << "no pollers, no publisher";
}

TEST_F(HubTest, StoppingNeverWaitsOnAStuckProvider) {
  DebugLogCapture log;
  hub_.SetStopWait(200ms);
  hub_.UpdateSubscriptions(Subscribe("A", {"stuck", "cpu"}));
  {
    std::unique_lock lock(stuck_->mutex);
    ASSERT_TRUE(stuck_->changed.wait_for(lock, 3s, [&] { return stuck_->entered; }));
  }
  // The UI thread resets the hub when the wallpaper stops; it must come back.
  auto reset = std::async(std::launch::async, [&] { hub_.Reset(); });
  const bool returned = reset.wait_for(5s) == std::future_status::ready;
  stuck_->Release();  // lets a hub that did wait finish, so the test ends either way
  ASSERT_TRUE(returned);
  EXPECT_TRUE(log.Contains("Polling stuck did not stop within 200 ms; leaving it behind\n"));
  EXPECT_TRUE(hub_.PolledTypes().empty());

  // Released, the thread left behind ends by itself and takes its provider along; the hub
  // goes on serving.
  EXPECT_TRUE(test::Eventually([&] { return !stuck_->providerAlive.load(); }, 3s));
  hub_.UpdateSubscriptions(Subscribe("A", {"cpu"}));
  EXPECT_TRUE(recorder_.WaitFor([](const json& m) { return m["value"].contains("cpu"); }));
}

TEST_F(HubTest, AStuckProviderHoldsOneThreadHoweverOftenItIsSubscribedAgain) {
  DebugLogCapture log;
  hub_.SetStopWait(200ms);
  hub_.UpdateSubscriptions(Subscribe("A", {"stuck"}));
  {
    std::unique_lock lock(stuck_->mutex);
    ASSERT_TRUE(stuck_->changed.wait_for(lock, 3s, [&] { return stuck_->entered; }));
  }
  // A runner that restarts subscribes again each time; the wallpaper stopping resets. Each
  // round gives a new poller the time to walk into the provider, as it would without a
  // stuck predecessor.
  for (int round = 0; round < 4; ++round) {
    hub_.Reset();
    hub_.UpdateSubscriptions(Subscribe("A", {"stuck"}));
    std::unique_lock lock(stuck_->mutex);
    stuck_->changed.wait_for(lock, 300ms, [&] { return stuck_->inside > 1; });
  }
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Polling stuck did not stop within 200 ms; leaving it behind\n"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Polling stuck waits for the poller left behind to end\n"), 1);
  {
    std::lock_guard lock(stuck_->mutex);
    EXPECT_EQ(stuck_->mostInside, 1) << "one thread stuck in the provider at a time";
  }
  // Once the stuck one returns, the poller now wanted takes over.
  stuck_->Release();
  EXPECT_TRUE(recorder_.WaitFor([](const json& m) { return m["value"].contains("stuck"); }));
}

TEST_F(HubTest, TheHubLockIsFreeWhileResetWaitsForTheLatestData) {
  hub_.UpdateSubscriptions(Subscribe("A", {"cpu"}));
  auto held = SubscriptionHubTestAccess::HoldLatest(hub_);
  auto reset = std::async(std::launch::async, [&] { hub_.Reset(); });
  // Reset stops the pollers under the hub lock, then waits for the latest-data lock; the
  // hub lock must be free by then, or the two would be held together.
  auto cleared = std::async(std::launch::async, [&] {
    return test::Eventually([&] { return hub_.PolledTypes().empty(); }, 3s);
  });
  const bool free = cleared.wait_for(5s) == std::future_status::ready && cleared.get();
  held.unlock();
  reset.wait();
  EXPECT_TRUE(free);
}

}  // namespace
}  // namespace quor
