/*
 * Passes requests for message boxes and progress dialogs to the installed window library. Each
 * request checks that windows are installed and that it runs on the thread that installed them; if
 * not, a box becomes a log line and a progress dialog becomes a view that does nothing. The shared
 * pointers and the thread ID are atomics, because workers may read them while another thread sets
 * them.
 */
#include "foundation/settings/operator_windows.h"

#include <atomic>

#include "foundation/utils/hub_posting.h"
#include "platform/thread.h"

namespace ov::foundation {
namespace {

std::atomic<TOperatorWindows*> g_windows{nullptr};
std::atomic<platform::ThreadId> g_windowThread{0};
std::atomic<platform::HWND> g_logWindow{0};
std::atomic<QWidget*> g_mainForm{nullptr};

// A progress dialog that shows nothing.
class NoProgressView : public TProgressView {
 public:
  void Show() override {}
  void SetLabel(std::string_view) override {}
  void SetStatus(std::string_view) override {}
  void SetPercent(int) override {}
  bool Cancelled() const override { return false; }
};

int ShowBox(MessageBoxRequest request) {
  TOperatorWindows* windows = g_windows.load();
  if (windows && OnWindowThread()) return windows->ShowMessageBox(request);
  PostLogLine(g_logWindow.load(), request.Caption, request.Text, false);
  // A Yes-No box gives 2 here as well, though it has no Cancel button, so callers should test for
  // mrYes and not for mrNo.
  return mrCancel;
}

}  // namespace

MessageIcon IconOfDialogType(int dialogType) {
  switch (dialogType) {
    case mtWarning: return MessageIcon::Warning;
    case mtError: return MessageIcon::Error;
    case mtConfirmation: return MessageIcon::Question;
    default: return MessageIcon::Information;
  }
}

MessageButtons ButtonRowOf(TMsgDlgButtons buttons) {
  // The order of these tests decides mixed sets: {mbOK, mbYes} gives Yes-No, and {mbNo} or
  // {mbCancel} alone falls through to OK.
  if (buttons.Has(mbYes)) return buttons.Has(mbCancel) ? MessageButtons::YesNoCancel : MessageButtons::YesNo;
  if (buttons.Has(mbOK)) return buttons.Has(mbCancel) ? MessageButtons::OKCancel : MessageButtons::OK;
  if (buttons.Has(mbAbort)) return MessageButtons::AbortRetryIgnore;
  if (buttons.Has(mbRetry)) return MessageButtons::RetryCancel;
  return MessageButtons::OK;
}

int ShowAppMessageBox(std::string_view text, int dialogType, TMsgDlgButtons buttons, bool beep, QWidget* owner) {
  return ShowBox(
      {"Orvane Fax", std::string(text), IconOfDialogType(dialogType), ButtonRowOf(buttons), beep, owner, true});
}

int ServerMessageDlg(std::string_view text, TMsgDlgType dialogType, TMsgDlgButtons buttons, QWidget* owner) {
  return ShowBox(
      {"Orvane Fax Server", std::string(text), IconOfDialogType(dialogType), ButtonRowOf(buttons), false, owner, false});
}

std::unique_ptr<TProgressView> NewProgressView(QWidget* owner) {
  TOperatorWindows* windows = g_windows.load();
  // The installed windows may return null too; the caller still gets a view.
  if (windows && OnWindowThread())
    if (auto view = windows->NewProgressView(owner)) return view;
  return std::make_unique<NoProgressView>();
}

void SetOperatorWindows(TOperatorWindows* windows) {
  // The calling thread becomes the window thread. Its ID is stored before the pointer, so a thread
  // that sees newly installed windows compares itself with the right ID.
  g_windowThread.store(windows ? platform::CurrentThreadId() : 0);
  g_windows.store(windows);
}

TOperatorWindows* GetOperatorWindows() { return g_windows.load(); }

bool OnWindowThread() { return g_windowThread.load() == platform::CurrentThreadId(); }

void SetMessageLogWindow(platform::HWND window) { g_logWindow.store(window); }

void SetMainForm(QWidget* form) { g_mainForm.store(form); }
QWidget* MainForm() { return g_mainForm.load(); }

}  // namespace ov::foundation
