// The progress window's controls, centring and poll loop, against a recording platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_platform.h"
#include "setup.h"

namespace tw {
namespace {

using testing::FakePlatform;

// A screen size, and the top left corner expected there for a window of 500 by 155.
struct Screen {
  int width, height, x, y;
};

void PrintTo(const Screen& s, std::ostream* os) { *os << s.width << "x" << s.height; }

class Centring : public ::testing::TestWithParam<Screen> {};

TEST_P(Centring, DropsTheHalfPixelTowardMinusInfinity) {
  EXPECT_EQ(centre(GetParam().width, 500), GetParam().x);
  EXPECT_EQ(centre(GetParam().height, 155), GetParam().y);
}

// A height of 768 leaves 613, half of which is 306.5, so 306. The small screens tell flooring from
// C++ division, which rounds toward zero: 499 - 500 is -1 and must give -1, not 0, and 0 - 155
// must give -78, not -77.
INSTANTIATE_TEST_SUITE_P(Screens, Centring,
                         ::testing::Values(Screen{1920, 1080, 710, 462}, Screen{1366, 768, 433, 306},
                                           Screen{1365, 767, 432, 306}, Screen{499, 154, -1, -1},
                                           Screen{0, 0, -250, -78}));

TEST(Progress, BuildsTheWindowAndItsControlsAsLaidOut) {
  FakePlatform p;
  p.windows = true;
  p.width = 1366;
  p.height = 768;
  Queue queue;
  // The result is queued before progress starts, so the window is built and shown but the loop
  // ends without a sleep, which the exact call list at the end depends on.
  queue.put({"log", std::nullopt});

  const result r = progress(p, queue);

  EXPECT_EQ(r.log, "log");
  // One window and three controls; fatal because the entries are indexed below.
  ASSERT_EQ(p.created.size(), 4u);
  // The fake's first handle. The controls follow in steps of 0x100, which is why the sent messages
  // begin with 512, 768 and 1024.
  const Window window = reinterpret_cast<Window>(0x100);
  const auto& c = p.created;
  EXPECT_EQ(c[0].exStyle, 0x80u);
  EXPECT_EQ(c[0].cls, "STATIC");
  EXPECT_EQ(c[0].text, "TuftWillow Flasher Setup");
  EXPECT_EQ(c[0].style, 0x10C00000u);
  EXPECT_EQ((std::vector<int>{c[0].x, c[0].y, c[0].width, c[0].height}),
            (std::vector<int>{433, 306, 500, 155}));
  EXPECT_EQ(c[0].parent, nullptr);
  const std::vector<std::tuple<std::string, std::string, unsigned long, std::vector<int>>> children{
      {"STATIC", "Installing TuftWillow Flasher...", 0x50000000, {20, 16, 450, 24}},
      {"STATIC", "Installing programming tools and board packages.", 0x50000000, {20, 43, 450, 20}},
      {"msctls_progress32", "(null)", 0x50000008, {20, 75, 440, 17}}};
  // Entry 0 is the window itself, so child i is found at i + 1.
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& [cls, text, style, box] = children[i];
    EXPECT_EQ(c[i + 1].exStyle, 0u);
    EXPECT_EQ(c[i + 1].cls, cls);
    EXPECT_EQ(c[i + 1].text, text);
    EXPECT_EQ(c[i + 1].style, style);
    EXPECT_EQ((std::vector<int>{c[i + 1].x, c[i + 1].y, c[i + 1].width, c[i + 1].height}), box);
    EXPECT_EQ(c[i + 1].parent, window);
  }
  // The default GUI font (stock object 17) on both labels, the marquee at 40 ms on the bar.
  const std::string font = std::to_string(0xF000 + 17);
  EXPECT_EQ(p.sent, (std::vector<std::string>{"512 48 " + font + " 1", "768 48 " + font + " 1",
                                              "1024 1034 1 40"}));
  std::vector<std::string> calls;
  // The window events are left out because the created list has already checked them in detail;
  // what remains is the order of the other calls.
  std::copy_if(p.events.begin(), p.events.end(), std::back_inserter(calls),
               [](const std::string& e) { return e != "window"; });
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "show 5", "update", "destroy 256"}));
}

TEST(Progress, PumpsAndSleepsUntilTheResultArrives) {
  FakePlatform p;
  p.windows = true;
  Queue queue;
  // The result comes from a second thread after a delay, as it would from the worker, so progress
  // has to go round its loop.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    queue.put({"late", std::nullopt});
  });
  const result r = progress(p, queue);
  // The thread uses the queue by reference and must be joined before the queue goes out of scope.
  late.join();
  EXPECT_EQ(r.log, "late");
  // At least one, not an exact number, because the count of rounds depends on thread timing.
  EXPECT_GE(std::count(p.events.begin(), p.events.end(), "sleep 25"), 1);
  EXPECT_GE(p.pumps, 1);
  EXPECT_EQ(p.events.back(), "destroy 256");
}

// The fake's windows flag stays unset, so creating the window fails and progress has only the
// queue to wait on.
TEST(Progress, WithoutAWindowWaitsForTheResultAndShowsNothing) {
  FakePlatform p;
  Queue queue;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue.put({"", Error{Error::Kind::exit, 1, ""}});
  });
  const result r = progress(p, queue);
  late.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->code, 1u);
  // The failed attempt is recorded, but no show, sleep or destroy may follow, since there is no
  // window to act on.
  EXPECT_EQ(p.events, (std::vector<std::string>{"init", "window"}));
  EXPECT_TRUE(p.sent.empty());
}

}  // namespace
}  // namespace tw
