// The Win32 layer for real, under Wine: UTF-16 texts, quoting round trips, the message box and
// the progress window (Xvfb provides the screen).
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <thread>

#include "setup.h"
#include "win32.h"

namespace tw {
namespace {

// await finds setup's windows by this caption, so it must match the one setup uses to the letter.
constexpr const wchar_t* kCaptionW = L"TuftWillow Flasher Setup";

TEST(Win32Text, ConvertsToUtf16AndRefusesEmbeddedNul) {
  // The second character lies beyond U+FFFF and needs a surrogate pair in UTF-16, so this covers
  // more than one unit per character.
  EXPECT_EQ(w("caf\xC3\xA9 \xF0\x9F\x94\xA5"), std::wstring(L"caf\u00e9 \U0001F525"));
  EXPECT_EQ(w(""), std::wstring());
  // The explicit length of 3 keeps the NUL in the string; built from the literal alone, it would
  // stop at "a". Win32 would likewise read only up to the NUL, hence the refusal.
  EXPECT_EQ(w(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(utf8(L"\u00e9\u4e2d"), "\xC3\xA9\xE4\xB8\xAD");
}

class RoundTrip : public ::testing::TestWithParam<std::string> {};

// Windows' own parser is the judge here, so the test holds whatever quoting style is chosen, as
// long as each argument comes back unchanged.
TEST_P(RoundTrip, CommandLineToArgvWGivesBackEveryArgument) {
  const std::string program = "C:\\Program Files\\Fake\\powershell.exe";
  // The argument under test sits between two others, so a quote left open or an argument lost
  // would show up in its neighbours.
  const std::vector<std::string> args{"-File", GetParam(), "last"};
  int count = 0;
  // The temporary wide string lives until the end of this statement, long enough for the parser to
  // copy from it.
  wchar_t** parsed = CommandLineToArgvW(w(commandLine(program, args))->c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) back.push_back(utf8(parsed[i]));
  // One LocalFree releases the array and its strings together, so the copies in back must be made
  // first.
  LocalFree(parsed);
  std::vector<std::string> expected{program};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(back, expected) << commandLine(program, args);
}

INSTANTIATE_TEST_SUITE_P(Hostile, RoundTrip,
                         ::testing::Values("", " ", "a b", "\"", "\"\"", "a\"b", "a\\\"b",
                                           "a\\\\\"b", "\\", "a\\", "a b\\", "a b\\\\",
                                           "\\\\server\\share\\x y", "C:\\Program Files\\",
                                           "tab\there", "\"quoted\" \\\"mixed\\\"",
                                           "caf\xC3\xA9 \xE4\xB8\xAD", "-File x", "%PATH% ^& |"));

// Polls for a top-level window of `cls` with setup's caption.
HWND await(const wchar_t* cls, int tries = 400) {
  // The default of 400 tries at 25 ms waits about 10 seconds; 8 tries wait about 200 ms.
  for (int i = 0; i < tries; ++i) {
    if (HWND window = FindWindowW(cls, kCaptionW)) return window;
    Sleep(25);
  }
  return nullptr;
}

std::wstring textOf(HWND window) {
  // The zeroed buffer makes a failed call read as empty text. Longer texts are cut at 511
  // characters.
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

TEST(Win32Box, ShowsTheTextUnderTheCaptionAndReturnsThePressedButton) {
  std::wstring shown;
  // box blocks until a button is pressed, so a second thread has to find the dialog, read it and
  // press the button.
  std::thread clicker([&] {
    // #32770 is the window class of standard Windows dialogs, message boxes included.
    HWND dialog = await(L"#32770");
    if (!dialog) return;
    // The callback is a plain function pointer, so the lambda can capture nothing, and the result
    // travels through the LPARAM.
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM out) -> BOOL {
          wchar_t cls[64];
          GetClassNameW(child, cls, 64);
          const std::wstring text = textOf(child);
          // The icon is a Static control too, but without text, so the check for empty text leaves
          // the message itself.
          if (_wcsicmp(cls, L"Static") == 0 && !text.empty()) *reinterpret_cast<std::wstring*>(out) = text;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&shown));
    // Posting the notification a real click sends lets this thread go on without waiting for the
    // dialog to handle it.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDNO)));
  });
  const int answer = box(system(), "Open TuftWillow Flasher now?", kYesNo | kIconQuestion);
  // The join must come before shown is read, as the other thread writes it.
  clicker.join();
  EXPECT_EQ(answer, IDNO);
  EXPECT_EQ(shown, L"Open TuftWillow Flasher now?");
}

// A control as the inspector found it, copied so that it can be checked after the window is gone.
struct Child {
  std::wstring cls, text;
  RECT box;  // relative to the window's client area
  LONG_PTR style;
  HFONT font;
};

// Filled by the inspector thread and read by the test only after the join, so it needs no lock.
struct Seen {
  HWND window = nullptr;
  RECT rect{};
  LONG_PTR style = 0, exStyle = 0;
  bool visible = false;
  std::vector<Child> children;
};

TEST(Win32Progress, ShowsTheCentredWindowWithTwoLabelsAndTheBarUntilTheResult) {
  Queue queue;
  Seen seen;
  // progress occupies the test's thread until a result arrives, so the live window has to be
  // examined from another one.
  std::thread inspector([&] {
    seen.window = await(L"Static");
    // The bar is the last control made; after it only the marquee and ShowWindow follow.
    for (int i = 0; seen.window && i < 400; ++i) {
      if (FindWindowExW(seen.window, nullptr, L"msctls_progress32", nullptr)) break;
      Sleep(5);
    }
    if (seen.window) {
      GetWindowRect(seen.window, &seen.rect);
      seen.style = GetWindowLongPtrW(seen.window, GWL_STYLE);
      seen.exStyle = GetWindowLongPtrW(seen.window, GWL_EXSTYLE);
      seen.visible = IsWindowVisible(seen.window);
      EnumChildWindows(
          seen.window,
          [](HWND child, LPARAM out) -> BOOL {
            auto& s = *reinterpret_cast<Seen*>(out);
            Child c;
            wchar_t cls[64];
            GetClassNameW(child, cls, 64);
            c.cls = cls;
            c.text = textOf(child);
            GetWindowRect(child, &c.box);
            // GetWindowRect answers in screen coordinates. A RECT is laid out as two points, so
            // mapping 2 of them converts both corners to the window's client area.
            MapWindowPoints(HWND_DESKTOP, s.window, reinterpret_cast<POINT*>(&c.box), 2);
            c.style = GetWindowLongPtrW(child, GWL_STYLE);
            // SendMessageW waits for the window's own thread, which answers while progress pumps
            // messages, so this must happen before the result is queued.
            c.font = reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0));
            s.children.push_back(c);
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&seen));
    }
    // Queued even when no window was found; otherwise progress would wait forever and the test
    // would hang instead of failing.
    queue.put({"done", std::nullopt});
  });
  const result r = progress(system(), queue);
  inspector.join();

  EXPECT_EQ(r.log, "done");
  ASSERT_NE(seen.window, nullptr) << "no progress window appeared";
  EXPECT_FALSE(IsWindow(seen.window)) << "the window must be destroyed before progress returns";
  // The expected corner is computed from the real screen, so the test does not depend on one
  // resolution.
  const int x = centre(GetSystemMetrics(SM_CXSCREEN), 500);
  const int y = centre(GetSystemMetrics(SM_CYSCREEN), 155);
  EXPECT_EQ((std::vector<LONG>{seen.rect.left, seen.rect.top, seen.rect.right, seen.rect.bottom}),
            (std::vector<LONG>{x, y, x + 500, y + 155}));
  EXPECT_TRUE(seen.visible);
  EXPECT_EQ(seen.exStyle & WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW);
  // WS_CAPTION is made of two bits, so the masked style is compared as a whole. The other two
  // flags must be clear: no system menu, and so no close button, and no sizing border.
  EXPECT_EQ(seen.style & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME), WS_CAPTION);

  const auto font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  ASSERT_EQ(seen.children.size(), 3u);
  // The rectangles hold right and bottom edges, not sizes: the first label, 450 by 24 at 20, 16,
  // ends at 470, 40. The bar is sent no font, hence the null.
  const std::vector<std::tuple<std::wstring, std::wstring, RECT, HFONT>> expected{
      {L"Static", L"Installing TuftWillow Flasher...", RECT{20, 16, 470, 40}, font},
      {L"Static", L"Installing programming tools and board packages.", RECT{20, 43, 470, 63}, font},
      {L"msctls_progress32", L"", RECT{20, 75, 460, 92}, nullptr}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [cls, text, box, childFont] = expected[i];
    const Child& c = seen.children[i];
    // Class names ignore case in Windows, so the spelling reported may differ from the one used to
    // create the control.
    EXPECT_EQ(_wcsicmp(c.cls.c_str(), cls.c_str()), 0) << i;
    EXPECT_EQ(c.text, text);
    EXPECT_EQ((std::vector<LONG>{c.box.left, c.box.top, c.box.right, c.box.bottom}),
              (std::vector<LONG>{box.left, box.top, box.right, box.bottom}))
        << i;
    EXPECT_EQ(c.font, childFont) << i;
  }
  EXPECT_EQ(seen.children[2].style & PBS_MARQUEE, PBS_MARQUEE);
}

LRESULT CALLBACK refuseWindows(int code, WPARAM wparam, LPARAM lparam) {
  // A nonzero result for HCBT_CREATEWND makes Windows abandon the creation, so the creating call
  // returns null. Other events pass on to the next hook.
  return code == HCBT_CREATEWND ? 1 : CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(Win32Progress, WhenTheWindowCannotBeCreatedWaitsForTheResultAndShowsNothing) {
  // The hook covers only the current thread, the one progress creates its window on. The procedure
  // lies in this process, so no module is given.
  const HHOOK hook = SetWindowsHookExW(WH_CBT, refuseWindows, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  Queue queue;
  HWND window = nullptr;
  std::thread worker([&] {
    // The short search of about 200 ms is meant to find nothing, and it runs before the result is
    // queued, so progress is still waiting meanwhile.
    window = await(L"Static", 8);
    queue.put({"log", Error{Error::Kind::exit, 2, ""}});
  });
  const result r = progress(system(), queue);
  worker.join();
  // The hook is removed before the checks, so a fatal one cannot leave it in place and block
  // windows in later tests on this thread.
  UnhookWindowsHookEx(hook);
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(r.log, "log");
  ASSERT_TRUE(r.err);
  // The worker's error passes through unchanged even though no window was shown.
  EXPECT_EQ(r.err->code, 2u);
}

}  // namespace
}  // namespace tw
