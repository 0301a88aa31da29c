/*
 * Shows a small window with two lines of text and a moving bar until the queue yields a result.
 * The window is optional: with or without it, control leaves only once a result has been taken,
 * and that result is returned unchanged.
 */
#include "setup.h"

namespace tw {

namespace {

constexpr int kWidth = 500;
constexpr int kHeight = 155;
constexpr unsigned long kToolWindow = 0x80;        // WS_EX_TOOLWINDOW
constexpr unsigned long kFrame = 0x10C00000;       // WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE
constexpr unsigned long kChild = 0x50000000;       // WS_CHILD | WS_VISIBLE, SS_LEFT
constexpr unsigned long kMarqueeBar = 0x50000008;  // WS_CHILD | WS_VISIBLE | PBS_MARQUEE
constexpr int kDefaultGuiFont = 17;
constexpr unsigned kSetFont = 0x0030;
constexpr unsigned kSetMarquee = 0x040A;
constexpr int kShow = 5;
constexpr unsigned kPollMs = 25;

}  // namespace

result progress(Platform& p, Queue& queue) {
  p.initCommonControls();
  const int x = centre(p.metric(0), kWidth);
  const int y = centre(p.metric(1), kHeight);
  const Window window =
      p.createWindow(kToolWindow, "STATIC", kCaption, kFrame, x, y, kWidth, kHeight, nullptr);
  // With no window there are no messages to serve, so a blocking wait is enough and the result
  // still reaches the caller.
  if (!window) return queue.take();

  const auto font = reinterpret_cast<std::uintptr_t>(p.stockObject(kDefaultGuiFont));
  const Window first = p.createWindow(0, "STATIC", "Installing TuftWillow Flasher...", kChild,
                                      20, 16, 450, 24, window);
  p.send(first, kSetFont, font, 1);
  const Window second = p.createWindow(0, "STATIC",
                                       "Installing programming tools and board packages.", kChild,
                                       20, 43, 450, 20, window);
  p.send(second, kSetFont, font, 1);
  const Window bar =
      p.createWindow(0, "msctls_progress32", nullptr, kMarqueeBar, 20, 75, 440, 17, window);
  p.send(bar, kSetMarquee, 1, 40);
  p.show(window, kShow);
  p.update(window);

  std::optional<result> outcome;
  // Polling instead of calling take() keeps the window's messages flowing. A result already queued
  // skips the loop; a later one may wait about 25 ms to be noticed.
  while (!(outcome = queue.tryTake())) {
    p.pump();
    p.sleep(kPollMs);
  }
  p.destroy(window);
  return *outcome;
}

}  // namespace tw
