// The operator's windows as worker code sees them: the two message boxes, the
// progress dialog and the grouping dialog, behind one small interface that
// the window library (foundation/ui) installs at start-up.
//
// With no windows installed, or when asked off the main thread (threads never
// touch widgets), a message box posts its text as a log line to the log
// window, with the box's caption as the source, and answers 2: nobody pressed
// a button. An owner is a widget of the window library; this code only passes
// it on.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/settings_records.h"
#include "foundation/texts/definitions.h"
#include "platform/messages.h"

class QWidget;

namespace ov::foundation {

class TPassMan;

// ---- message boxes --------------------------------------------------------------

// The kind of a message box; ShowAppMessageBox takes it as a number.
enum TMsgDlgType : uint8_t { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : uint8_t { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp };

// A set of buttons.
class TMsgDlgButtons {
 public:
  constexpr TMsgDlgButtons() = default;
  constexpr TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
    for (TMsgDlgBtn b : buttons) bits_ = static_cast<uint16_t>(bits_ | (1u << b));
  }
  constexpr bool Has(TMsgDlgBtn b) const { return (bits_ >> b) & 1u; }

 private:
  uint16_t bits_ = 0;
};

// Modal results, the number of the button pressed.
inline constexpr int mrNone = 0;
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;
inline constexpr int mrAbort = 3;
inline constexpr int mrRetry = 4;
inline constexpr int mrIgnore = 5;
inline constexpr int mrYes = 6;
inline constexpr int mrNo = 7;

enum class MessageIcon { Warning, Error, Information, Question };
enum class MessageButtons { OK, OKCancel, AbortRetryIgnore, YesNoCancel, YesNo, RetryCancel };

// What a message box shows.
struct MessageBoxRequest {
  std::string Caption;
  std::string Text;
  MessageIcon Icon = MessageIcon::Information;
  MessageButtons Buttons = MessageButtons::OK;
  bool Beep = false;
  QWidget* Owner = nullptr;
  // With no owner: owned by the active window when there is one, else by none.
  bool ActiveWindowOwns = false;
};

// The icon of a dialog kind (any unknown kind is information) and the button
// row of a set: the first of Yes (with Cancel: Yes-No-Cancel, else Yes-No),
// OK (with Cancel: OK-Cancel, else OK), Abort (Abort-Retry-Ignore), Retry
// (Retry-Cancel) that the set holds; OK for any other set.
MessageIcon IconOfDialogType(int dialogType);
MessageButtons ButtonRowOf(TMsgDlgButtons buttons);

// The box "Orvane Fax", owned by `owner` or else by the active window; beeps
// first when asked. The result is the button pressed (mrOk ... mrNo); Cancel,
// Escape and closing the box give 2.
int ShowAppMessageBox(std::string_view text, int dialogType, TMsgDlgButtons buttons, bool beep,
                      QWidget* owner = nullptr);
// The box "Orvane Fax Server", owned by `owner`; results as above.
int ServerMessageDlg(std::string_view text, TMsgDlgType dialogType, TMsgDlgButtons buttons, QWidget* owner);

// ---- progress dialog ---------------------------------------------------------------

// The generic progress dialog "Progress": a label, a bar, a status label and
// "Cancel", which sets Cancelled.
class TProgressView {
 public:
  virtual ~TProgressView() = default;
  virtual void Show() = 0;
  virtual void SetLabel(std::string_view text) = 0;
  virtual void SetStatus(std::string_view text) = 0;
  // 0 to 100; the bar is repainted at once.
  virtual void SetPercent(int percent) = 0;
  virtual bool Cancelled() const = 0;
};

// A new progress dialog owned by `owner`; without windows one that shows
// nothing and is never cancelled.
std::unique_ptr<TProgressView> NewProgressView(QWidget* owner);

// ---- grouping dialog ----------------------------------------------------------------

// The data of one group node of the grouping dialog.
struct TGroupNodeData {
  std::string GroupName;
  std::string GroupFolder;
  StringList Numbers;
};

// "Manage Grouping": edits the storage groups of one direction.
class TGroupDialog {
 public:
  virtual ~TGroupDialog() = default;
  virtual void SetIncoming(bool incoming) = 0;
  virtual void LoadGroups(const std::vector<TCSIDGroupRecord>& groups) = 0;
  virtual int ShowModal() = 0;
  // The nodes of its group tree that carry group data, in tree order.
  virtual std::vector<TGroupNodeData> GroupsInTreeOrder() const = 0;
};

// ---- the installed windows ---------------------------------------------------------------

class TOperatorWindows {
 public:
  virtual ~TOperatorWindows() = default;
  // Called on the main thread only.
  virtual int ShowMessageBox(const MessageBoxRequest& request) = 0;
  virtual std::unique_ptr<TProgressView> NewProgressView(QWidget* owner) = 0;
  // Null when there is no grouping dialog.
  virtual std::unique_ptr<TGroupDialog> NewGroupDialog(QWidget* owner) = 0;
  // The settings password prompt, checking what is typed against the stored
  // enciphered text; True for the right password. False when there is none.
  virtual bool PromptPassword(std::string_view storedCipher, const TPassMan& passMan) {
    (void)storedCipher;
    (void)passMan;
    return false;
  }
};

// Installs the windows (null removes them); they must outlive their use.
void SetOperatorWindows(TOperatorWindows* windows);
TOperatorWindows* GetOperatorWindows();

// The thread that may show windows: the one that installed them.
bool OnWindowThread();

// The window that receives the message boxes' log lines when no box can be
// shown (the hub window; 0: the lines are dropped).
void SetMessageLogWindow(platform::HWND window);

// The main window, the owner of boxes that belong to no dialog.
void SetMainForm(QWidget* form);
QWidget* MainForm();

}  // namespace ov::foundation
