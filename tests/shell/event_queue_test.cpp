/*
 * Checks the queue that gathers events from any thread and hands them to the page as one script.
 * The result of push tells the sender whether a delivery has to be scheduled: true for the first
 * event, false while one is pending. take_script empties the queue and ends that wait, whereas
 * drop discards the events but leaves the delivery pending. The delivered helper turns a script
 * back into JSON so that the tests can compare events.
 */
#include "shell/event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vellumark::shell {
namespace {

// The leading test makes the script do nothing on a page that lacks the object.
constexpr std::string_view kHead = "window.__VELLUMARK_INTERNALS__ && "
                                   "window.__VELLUMARK_INTERNALS__.emitAll(";

// The events a delivery script hands to the page, as [name, payload] pairs.
nlohmann::json delivered(const std::string& script) {
  EXPECT_TRUE(script.starts_with(kHead)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  // Cuts off the head and the two closing characters, leaving the JSON array.
  return nlohmann::json::parse(script.substr(kHead.size(), script.size() - kHead.size() - 2));
}

TEST(EventQueue, DeliversEverythingQueuedInOneScriptInOrder) {
  EventQueue queue;
  EXPECT_TRUE(queue.push("sv://progress-stage", {{"stage", "processing"}}));
  for (int i = 1; i <= 500; ++i)
    EXPECT_FALSE(queue.push("sv://progress-percent", {{"value", i % 101}})) << i;
  EXPECT_FALSE(queue.push("about-vellumark", nullptr));

  const nlohmann::json events = delivered(queue.take_script());
  // One stage event, 500 percentages and the closing event make 502; the stage event sits at index
  // 0, so percentage i is at index i.
  ASSERT_EQ(events.size(), 502u);
  EXPECT_EQ(events.front(),
            nlohmann::json::parse(R"(["sv://progress-stage",{"stage":"processing"}])"));
  for (int i = 1; i <= 500; ++i)
    EXPECT_EQ(events[i], nlohmann::json::array({"sv://progress-percent", {{"value", i % 101}}}));
  EXPECT_EQ(events.back(), nlohmann::json::array({"about-vellumark", nullptr}));

  // Taken once: the next event needs a delivery of its own.
  EXPECT_EQ(queue.take_script(), "");
  EXPECT_TRUE(queue.push("deep-link://new-url", {"vellumark://a"}));
  EXPECT_EQ(delivered(queue.take_script()).size(), 1u);
}

TEST(EventQueue, SendersOnSeveralThreadsLoseNothingAndKeepTheirOwnOrder) {
  EventQueue queue;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<nlohmann::json> scripts;
  std::atomic<bool> done = false;
  // Takes while the senders push, so events are spread over several scripts. Only this thread
  // touches scripts until it is joined, which is why the vector needs no lock.
  std::thread taker([&] {
    while (!done.load()) {
      if (auto s = queue.take_script(); !s.empty())
        scripts.push_back(delivered(s));
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&queue, t] {
      for (int i = 0; i < kEach; ++i)
        queue.push("sv://progress-file", {{"sender", t}, {"current", i}});
    });
  }
  for (auto& s : senders)
    s.join();
  done = true;
  taker.join();
  // Picks up what was pushed after the taker's last look.
  if (auto s = queue.take_script(); !s.empty())
    scripts.push_back(delivered(s));

  std::vector<int> next(kThreads, 0);
  for (const auto& events : scripts) {
    for (const auto& e : events) {
      const int t = e[1]["sender"].get<int>();
      // Senders may interleave, but each one's numbers must rise by one from 0, so a lost,
      // repeated or swapped event shows here; each count ends at 2000.
      ASSERT_EQ(e[1]["current"].get<int>(), next[t]) << "sender " << t;
      ++next[t];
    }
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST(EventQueue, EventsForAPageThatHasGoneAreNeverDelivered) {
  EventQueue queue;
  EXPECT_TRUE(queue.push("sv://progress-percent", {{"value", 40}}));
  queue.drop();
  // The delivery already scheduled still runs, and carries only what came after the drop.
  EXPECT_FALSE(queue.push("sv://progress-percent", {{"value", 0}}));
  EXPECT_EQ(delivered(queue.take_script()),
            nlohmann::json::parse(R"([["sv://progress-percent",{"value":0}]])"));

  queue.push("vellumark-complete", {{"project_id", "p"}});
  queue.drop();
  // With nothing pushed after the drop, the pending delivery gets an empty script.
  EXPECT_EQ(queue.take_script(), "");
}

TEST(EventQueue, TextThatIsNotUtf8IsReplacedRatherThanTheEventLost) {
  EventQueue queue;
  // The byte E9 followed by a dot isn't valid UTF-8; it becomes the three bytes of the replacement
  // character, and the other fields stay intact.
  queue.push("sv://progress-file", {{"file_name", std::string("caf\xE9.txt")}, {"current", 1}});
  const nlohmann::json events = delivered(queue.take_script());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][1]["file_name"], "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(events[0][1]["current"], 1);
}

} // namespace
} // namespace vellumark::shell
