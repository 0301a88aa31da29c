/*
 * Leads the user through setup: confirmation, installation with progress, then an offer to start
 * the installed app. install runs on a worker thread and hands its result over through a Queue,
 * while progress keeps the calling thread until that result is there. LOCALAPPDATA must be set
 * before anything is asked, because appRoot builds the install path from it. Every path through
 * run returns 0, so outcomes reach the user through boxes and not through the exit code.
 */
#include <thread>

#include "setup.h"

namespace tw {

namespace {

constexpr const char* kNoAppData = "Windows application data directory is unavailable.";
constexpr const char* kConfirm =
    " for your Windows account?\n\n"
    "Programming tools and board packages will be downloaded. "
    "Internet access and several GB of disk space are required.";
constexpr const char* kPartial =
    "Flasher was installed, but some components could not be installed. "
    "See the installation log:\n";
constexpr const char* kOpenAfterComplete = "Installation complete. Open TuftWillow Flasher now?";
constexpr const char* kOpenAfterPartial = "Open TuftWillow Flasher now?";
constexpr const char* kLaunchFailed = "Unable to start TuftWillow Flasher: ";

}  // namespace

int box(Platform& p, const std::string& text, unsigned flags) {
  return p.messageBox(text, kCaption, flags | kSetForeground);
}

std::string appRoot(Platform& p) {
  return join(p, join(p, p.env("LOCALAPPDATA").value_or(""), "Programs"), "TuftWillow Flasher");
}

int run(Platform& p, const Resources& resources) {
  p.dpiAware();
  const auto appData = p.env("LOCALAPPDATA");
  if (!appData || appData->empty()) {
    box(p, kNoAppData, kIconError);
    return 0;
  }
  const std::string confirm =
      "Install TuftWillow Flasher " + std::string(resources.version) + kConfirm;
  if (box(p, confirm, kYesNo | kIconQuestion) != kIdYes) return 0;

  Queue queue;
  std::thread worker([&] { queue.put(install(p, resources)); });
  const result outcome = progress(p, queue);
  worker.join();  // it has already put its result and is ending

  // Exit code 2 of the script still counts as installed: it leads to a warning and the offer to
  // open. Code 1 or a start error ends in the failure box.
  const bool partial = outcome.err && outcome.err->kind == Error::Kind::exit && outcome.err->code == 2;
  if (outcome.err && !partial) {
    box(p, "Installation could not be completed.\n\n" + describe(*outcome.err) +
               "\n\nInstallation log:\n" + outcome.log,
        kIconError);
    return 0;
  }
  if (partial) box(p, kPartial + outcome.log, kIconWarning);
  if (box(p, partial ? kOpenAfterPartial : kOpenAfterComplete, kYesNo | kIconQuestion) != kIdYes)
    return 0;

  const std::string root = appRoot(p);
  // pythonw.exe shows no console window; the absent environment lets the app inherit setup's own.
  const Process app{join(p, join(p, join(p, root, ".venv"), "Scripts"), "pythonw.exe"),
                    {join(p, root, "main.py")}, root, std::nullopt};
  if (const Status err = p.launch(app)) box(p, kLaunchFailed + describe(*err), kIconError);
  return 0;
}

}  // namespace tw
