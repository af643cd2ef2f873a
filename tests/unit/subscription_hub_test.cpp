#include "telemetry/subscription_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/debug_log.h"
#include "fakes/fakes.h"

namespace quor {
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

  Recorder recorder_;
  std::mutex mutex_;
  std::map<std::string, int> created_;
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

}  // namespace
}  // namespace quor
